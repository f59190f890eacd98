#include "runner_shell.h"

#include <QApplication>

#include "chat/chat_service.h"
#include "core/app_state.h"
#include "links/deep_link_handler.h"
#include "root/app_services.h"
#include "root/screen_root.h"
#include "shell/home_shell.h"
#include "shell/link_prompts.h"
#include "shell/login_screen.h"
#include "shell/main_window.h"
#include "tray/app_state_tray_backend.h"
#include "tray/tray_controller.h"
#include "ui/chat/ui_driver.h"
#include "ui/home/shell_nav.h"
#include "ui/snack_host.h"
#include "ui/theme_prefs.h"

namespace vq::runner {

RunnerShell::RunnerShell(app::ProgramRoot& root, std::optional<QUrl> launchLink)
    : root_(root), launchLink_(std::move(launchLink)) {}

RunnerShell::~RunnerShell() = default;

void RunnerShell::initWindow() {
    // The saved palette first: the window's first page is built in it.
    loadSavedTheme();
    window_ = std::make_unique<app::MainWindow>(false, root_.locales());
    SnackHost::install(window_.get());
}

void RunnerShell::preventClose() {
    window_->setPreventClose(true);
}

QCoro::Task<> RunnerShell::initTray() {
    auto& state = root_.services().state();
    app::MainWindow* w = window_.get();
    auto backend = std::make_shared<app::AppStateTrayBackend>(
        state,
        app::AppStateTrayBackend::WindowHooks{.window = [w]() -> QWidget* { return w; },
                                              .showWindow = [w] { w->bringForward(); },
                                              .showLoginWindow =
                                                  [w] {
                                                      w->showPage(app::MainWindow::Page::login);
                                                      w->bringForward();
                                                  },
                                              .quit = [] { QApplication::quit(); }});
    // The app's clock paces the looks for a tray host that comes after the app.
    app::TrayHostWatch watch;
    watch.time = &root_.services().time();
    tray_ = std::make_unique<app::TrayController>(backend, std::move(watch));
    tray_->init();
    QObject::connect(&state, &app::MacosAppState::changed, tray_.get(),
                     &app::TrayController::requestRebuild);
    co_return;
}

void RunnerShell::showRoot(bool loggedIn) {
    auto& state = root_.services().state();
    app::MainWindow* w = window_.get();
    w->setLoginFactory([&state] {
        auto* login =
            new app::LoginScreen([&state](QString provider) { return state.socialLogin(provider); },
                                 [&state] { state.cancelLogin(); });
        // A sign-in outlives the page that started it when the page is rebuilt.
        if (state.login().loginStatus) {
            login->adoptSignIn();
            login->setStatus(*state.login().loginStatus);
        }
        QObject::connect(&state, &app::MacosAppState::changed, login, [login, &state] {
            login->setStatus(state.login().loginStatus.value_or(QString()));
            if (!state.login().loginStatus)
                login->adoptedSignInEnded(state.registration().errorMessage.value_or(QString()));
        });
        return login;
    });
    screens_ = std::make_unique<app::ScreenRoot>(root_.services(), root_.locales(),
                                                 app::ScreenRoot::Hooks{.showLogin = [w] {
                                                     w->showPage(app::MainWindow::Page::login);
                                                     w->bringForward();
                                                 }});
    app::ScreenRoot* screens = screens_.get();
    app::DeepLinkHandler& links = screens->links();
    w->setHomeFactory([screens] { return screens->newHome(); });
    chat::UiDriver::startIfAsked({});
    w->showPage(loggedIn ? app::MainWindow::Page::home : app::MainWindow::Page::login);
    // A sign-in ends on the home page, whether the login page ran it or a link that
    // came after a restart finished it.
    QObject::connect(&state, &app::MacosAppState::changed, w, [w, &state, &links] {
        if (state.login().loggedIn && w->page() == app::MainWindow::Page::login) {
            w->showPage(app::MainWindow::Page::home);
            w->bringForward();
            links.tryRedeem();
        }
    });
    app::DeepLinkHandler::Hooks linkHooks{
        .signedIn =
            [&state] {
                return state.login().loggedIn && state.registration().accountId.has_value();
            },
        .coldSignIn =
            [&state](app::OidcDoneResult result) {
                return state.socialLogin(QString(), std::move(result));
            },
        .showRooms = [screens] { screens->nav().section().set(home::kProjects); }};
    app::addLinkPrompts(linkHooks, [w]() -> QWidget* { return w; });
    links.setHooks(std::move(linkHooks));
    w->bringForward();
    links.start(launchLink_);
    for (const QUrl& link : std::exchange(earlyLinks_, {})) links.onUri(link);
}

void RunnerShell::onLink(const QUrl& link) {
    if (screens_)
        screens_->links().onUri(link);
    else
        earlyLinks_.append(link);
}

}  // namespace vq::runner
