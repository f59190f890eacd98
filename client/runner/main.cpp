// Process entry of the desktop application.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <optional>

#include "auth/login_screen.h"
#include "chat/chat_service.h"
#include "core/app_services.h"
#include "core/app_state.h"
#include "core/method_channel.h"
#include "core/startup.h"
#include "links/deep_link_handler.h"
#include "path_monitor.h"
#include "shell/home_shell.h"
#include "shell/main_window.h"
#include "shell/shell_section.h"
#include "shell/startup_error.h"
#include "single_instance.h"
#include "tray/app_state_tray_backend.h"
#include "tray/tray_controller.h"
#include "ui/chat/chat_sections.h"
#include "ui/chat/ui_driver.h"
#include "ui/cloud/cloud_sections.h"
#include "ui/home/app_devices_backend.h"
#include "ui/home/app_home_backend.h"
#include "ui/home/devices_sections.h"
#include "ui/snack_host.h"
#include "ui/vq_accessible.h"

namespace {

int g_termPipe[2] = {-1, -1};

void onTerm(int) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(g_termPipe[1], &c, 1);
}

// SIGTERM ends the event loop the ordinary way, so objects wind down as on quit.
void quitOnTerm(QApplication* app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_termPipe) != 0) return;
    auto* n = new QSocketNotifier(g_termPipe[0], QSocketNotifier::Read, app);
    QObject::connect(n, &QSocketNotifier::activated, app, [n] {
        char c;
        [[maybe_unused]] auto r = ::read(g_termPipe[0], &c, 1);
        n->setEnabled(false);
        QApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
}

// The link the desktop launched us with ("Corvane %u"); options such as "--tray" are not
// links.
std::optional<QUrl> launchLink(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a.startsWith(u'-')) continue;
        const QUrl url(a, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (scheme == u"corvane" || scheme == u"https" || scheme == u"http") return url;
    }
    return std::nullopt;
}

// The visual steps of the start-up: the window (closing it only hides it), the tray on
// the application state, and the root page, which the deep-link handler starts on.
class RunnerShell : public vq::app::StartupShell {
  public:
    explicit RunnerShell(std::optional<QUrl> launchLink) : launchLink_(std::move(launchLink)) {}

    vq::app::MainWindow* window() const { return window_.get(); }

    void initWindow() override {
        window_ = std::make_unique<vq::app::MainWindow>(false);
        vq::SnackHost::install(window_.get());
    }
    void preventClose() override { window_->setPreventClose(true); }
    QCoro::Task<> initTray() override {
        auto& state = vq::app::MacosAppState::instance();
        vq::app::MainWindow* w = window_.get();
        auto backend = std::make_shared<vq::app::AppStateTrayBackend>(
            state, vq::app::AppStateTrayBackend::WindowHooks{
                       .showWindow = [w] { w->bringForward(); },
                       .showLoginWindow =
                           [w] {
                               w->showPage(vq::app::MainWindow::Page::login);
                               w->bringForward();
                           },
                       .quit = [] { QApplication::quit(); }});
        tray_ = std::make_unique<vq::app::TrayController>(backend);
        tray_->init();
        QObject::connect(&state, &vq::app::MacosAppState::changed, tray_.get(),
                         &vq::app::TrayController::requestRebuild);
        co_return;
    }
    void showRoot(bool loggedIn) override {
        auto& state = vq::app::MacosAppState::instance();
        auto& links = vq::app::DeepLinkHandler::instance();
        vq::app::MainWindow* w = window_.get();
        w->setLoginFactory([&state] {
            auto* login = new vq::app::LoginScreen(
                [&state](QString provider) { return state.socialLogin(provider); },
                [&state] { state.cancelLogin(); });
            // A sign-in outlives the page that started it when the page is rebuilt.
            if (state.login().loginStatus) {
                login->adoptSignIn();
                login->setStatus(*state.login().loginStatus);
            }
            QObject::connect(&state, &vq::app::MacosAppState::changed, login, [login, &state] {
                login->setStatus(state.login().loginStatus.value_or(QString()));
                if (!state.login().loginStatus)
                    login->adoptedSignInEnded(
                        state.registration().errorMessage.value_or(QString()));
            });
            return login;
        });
        vq::app::cloud::registerCloudSections(vq::app::ProgramRoot::current().services());
        vq::home::registerDevicesSections(std::make_shared<vq::home::AppDevicesBackend>(
            state, vq::app::ChatService::instance(),
            vq::home::AppDevicesBackend::Hooks{.showLogin = [w] {
                w->showPage(vq::app::MainWindow::Page::login);
                w->bringForward();
            }}));
        // The home page reaches the services through one backend for the whole run; the
        // chat pane is its rooms and its chats section.
        vq::chat::registerChatSections(vq::app::ProgramRoot::current().services());
        auto home =
            std::make_shared<vq::home::AppHomeBackend>(state, vq::app::ChatService::instance());
        w->setHomeFactory([home] { return new vq::app::HomeShell(home); });
        vq::chat::UiDriver::startIfAsked({});
        w->showPage(loggedIn ? vq::app::MainWindow::Page::home : vq::app::MainWindow::Page::login);
        // A sign-in ends on the home page, whether the login page ran it or a link that
        // came after a restart finished it.
        QObject::connect(&state, &vq::app::MacosAppState::changed, w, [w, &state, &links] {
            if (state.login().loggedIn && w->page() == vq::app::MainWindow::Page::login) {
                w->showPage(vq::app::MainWindow::Page::home);
                w->bringForward();
                links.tryRedeem();
            }
        });
        links.setHooks({.signedIn =
                            [&state] {
                                return state.login().loggedIn &&
                                       state.registration().accountId.has_value();
                            },
                        .window = [w]() -> QWidget* { return w; },
                        .coldSignIn =
                            [&state](vq::app::OidcDoneResult result) {
                                return state.socialLogin(QString(), std::move(result));
                            },
                        .showRooms = [] { vq::app::shellSection().set(1); }});
        links.setInviteService(
            std::make_shared<vq::home::ChatInvites>(vq::app::ChatService::instance()));
        w->bringForward();
        links.start(launchLink_);
    }

  private:
    std::optional<QUrl> launchLink_;
    std::unique_ptr<vq::app::MainWindow> window_;
    std::unique_ptr<vq::app::TrayController> tray_;
};

// Runs the start-up; the core library missing ends the application with its error.
QCoro::Task<> start(RunnerShell& shell, vq::app::ProgramRoot& root) {
    try {
        co_await vq::app::runMacosApp(shell, root);
    } catch (const vq::app::CoreLibraryError& e) {
        const QString detail = QString::fromUtf8(e.what());
        std::fprintf(stderr, "corvane: the core library %s could not be loaded: %s\n",
                     qPrintable(vq::app::coreLibraryName()), qPrintable(detail));
        QMessageBox* box = vq::app::coreLibraryErrorBox(detail);
        QObject::connect(box, &QMessageBox::finished, qApp, [] { QApplication::exit(1); });
        box->show();
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    vq::installAccessibleFixes();
    QApplication::setApplicationName(QStringLiteral("corvane"));
    QApplication::setQuitOnLastWindowClosed(false);
    const std::optional<QUrl> link = launchLink(QApplication::arguments());
    vq::runner::InstanceMessage message;
    if (link)
        message = {vq::runner::InstanceMessage::Kind::link, link->toString(QUrl::FullyEncoded)};
    vq::runner::SingleInstance instance;
    QString error;
    switch (instance.claim(message, &error)) {
        case vq::runner::SingleInstance::Role::forwarded:
            return 0;
        case vq::runner::SingleInstance::Role::failed:
            std::fprintf(stderr, "corvane: links from other launches will not arrive: %s\n",
                         qPrintable(error));
            break;
        case vq::runner::SingleInstance::Role::primary:
            break;
    }
    quitOnTerm(&app);

    // Path changes reach the application through its net channel on this thread; the
    // monitor's first report is only recorded.
    vq::runner::PathMonitor paths;
    QObject::connect(&paths, &vq::runner::PathMonitor::networkChanged, &app, [] {
        vq::app::MethodChannel::named(QLatin1String(vq::app::kNetChannel))
            .invokeMethod(QStringLiteral("networkChanged"));
    });
    if (!paths.start(&error))
        std::fprintf(stderr, "corvane: network changes will not be noticed: %s\n",
                     qPrintable(error));

    // The services outlive the window and the tray (declared before them) and go before
    // the Qt application.
    vq::app::ProgramRoot root;
    RunnerShell shell(link);
    QObject::connect(
        &instance, &vq::runner::SingleInstance::messageReceived, &app,
        [&shell](const vq::runner::InstanceMessage& m) {
            if (m.kind == vq::runner::InstanceMessage::Kind::link)
                vq::app::DeepLinkHandler::instance().onUri(QUrl(m.link, QUrl::StrictMode));
            else if (shell.window())
                shell.window()->bringForward();
        });
    QTimer::singleShot(0, &app, [&shell, &root] { start(shell, root); });
    return app.exec();
}
