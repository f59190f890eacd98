#include "core/startup.h"

#include "core/app_state.h"
#include "core/session.h"
#include "util/app_paths.h"

namespace vq::app {

QCoro::Task<bool> runMacosApp(StartupShell& shell) {
    shell.initWindow();
    try {
        (void)ensureAppDir();
        const QString logPath = appDir() + QStringLiteral("/dax_log.txt");
        MacosNative::load()->setLogFile(logPath);
        MacosAppState::coreLog(QStringLiteral("=== corvane boot (Linux) === log at ") + logPath);
        (void)MacosAppState::instance();
    } catch (...) {
        // Without the core library the state below cannot exist; the next step says so.
    }
    shell.preventClose();
    MacosAppState& state = MacosAppState::instance();
    MacosAppState::coreLog(QStringLiteral("window_manager ready"));
    co_await shell.initTray();
    MacosAppState::coreLog(QStringLiteral("tray controller init returned"));
    state.initNetworkWatch();
    // The session and the registration load side by side; both end before the root.
    auto restoring = state.restoreIfRegistered();
    const bool loggedIn = loadSession().has_value();
    co_await std::move(restoring);
    state.setLoggedIn(loggedIn);
    MacosAppState::coreLog(QStringLiteral("boot: session=") +
                           (loggedIn ? QStringLiteral("found") : QStringLiteral("none")));
    shell.showRoot(loggedIn);
    co_return loggedIn;
}

}  // namespace vq::app
