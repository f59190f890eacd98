#include "root/startup.h"

#include "core/app_state.h"
#include "core/coordinator_client.h"
#include "core/session.h"
#include "i18n/locale_controller.h"
#include "root/app_services.h"
#include "util/app_paths.h"
#include "util/support_migration.h"

namespace vq::app {

namespace {

QCoro::Task<std::optional<Session>> loadSessionStep(coordinator::CoordinatorClient& coordinator) {
    std::optional<Session> session = loadSession();
    if (session) coordinator.setSessionToken(session->sessionToken);
    co_return session;
}

}  // namespace

QCoro::Task<bool> runMacosApp(StartupShell& shell, ProgramRoot& root) {
    LocaleController& locales = root.locales();
    locales.load();
    syncLangFromLocale(locales.current());
    installQtTranslations(locales.current());
    migrateSupportDirIfNeeded(appDir());
    shell.initWindow();
    // Without the core library there is no state; that ends the start-up, but only after
    // close-to-hide, as the window is up by now.
    std::exception_ptr noLibrary;
    try {
        (void)ensureAppDir();
        const QString logPath = appDir() + QStringLiteral("/dax_log.txt");
        MacosNative::load()->setLogFile(logPath);
        MacosAppState::coreLog(QStringLiteral("=== corvane boot (Linux) === log at ") + logPath);
        (void)root.services();
    } catch (const CoreLibraryError&) {
        noLibrary = std::current_exception();
    }
    shell.preventClose();
    if (noLibrary) std::rethrow_exception(noLibrary);
    AppServices& services = root.services();
    MacosAppState& state = services.state();
    MacosAppState::coreLog(QStringLiteral("window_manager ready"));
    co_await shell.initTray();
    MacosAppState::coreLog(QStringLiteral("tray controller init returned"));
    state.initNetworkWatch();
    // The session is read first so that the restore's requests already carry its
    // token; both have ended before the root is chosen.
    auto reading = loadSessionStep(services.coordinator());
    auto restoring = state.restoreIfRegistered();
    const std::optional<Session> session = co_await std::move(reading);
    co_await std::move(restoring);
    const bool loggedIn = session.has_value();
    state.setLoggedIn(loggedIn);
    MacosAppState::coreLog(QStringLiteral("boot: session=") +
                           (loggedIn ? QStringLiteral("found") : QStringLiteral("none")));
    shell.showRoot(loggedIn);
    co_return loggedIn;
}

}  // namespace vq::app
