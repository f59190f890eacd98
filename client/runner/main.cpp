// Process entry of the desktop application.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QSocketNotifier>
#include <QSysInfo>

#include <cstdio>
#include <optional>

#include "core/session.h"
#include "i18n/locale_controller.h"
#include "links/deep_link_handler.h"
#include "shell/home_shell.h"
#include "shell/main_window.h"
#include "single_instance.h"
#include "tray/tray_controller.h"
#include "ui/snack_host.h"
#include "util/app_paths.h"
#include "util/support_migration.h"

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

// The tray's view of the app until the application state drives it: signed in or not,
// and the window.
class WindowTrayBackend : public vq::app::TrayBackend {
  public:
    explicit WindowTrayBackend(vq::app::MainWindow* window) : window_(window) {}
    vq::app::TrayState state() const override {
        vq::app::TrayState s;
        if (const auto session = vq::app::loadSession()) {
            s.loggedIn = true;
            s.email = session->email.value_or(QString());
        }
        s.hostname = QSysInfo::machineHostName();
        return s;
    }
    QCoro::Task<> connect() override { co_return; }
    QCoro::Task<> disconnect() override { co_return; }
    QCoro::Task<> setVpnMode(std::optional<qint64>) override { co_return; }
    QCoro::Task<> setShareAsExitNode(bool) override { co_return; }
    QCoro::Task<> endSession() override {
        vq::app::clearSession();
        co_return;
    }
    void showWindow() override { window_->bringForward(); }
    void showLoginWindow() override {
        window_->showPage(vq::app::MainWindow::Page::login);
        window_->bringForward();
    }
    void openAdminConsole() override {
        QDesktopServices::openUrl(QUrl(vq::app::coordinatorOrigin() + QStringLiteral("/console")));
    }
    void quit() override { QApplication::quit(); }

  private:
    vq::app::MainWindow* window_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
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
    auto& locales = vq::LocaleController::instance();
    locales.load();
    vq::syncLangFromLocale(locales.current());
    vq::installQtTranslations(locales.current());
    vq::app::migrateSupportDirIfNeeded(vq::app::appDir());
    if (!vq::app::ensureAppDir(&error)) {
        std::fprintf(stderr, "corvane: %s\n", qPrintable(error));
        return 1;
    }
    quitOnTerm(&app);

    vq::app::MainWindow window(vq::app::loadSession().has_value());
    vq::SnackHost::install(&window);
    vq::app::TrayController tray(std::make_shared<WindowTrayBackend>(&window));
    tray.init();

    auto& links = vq::app::DeepLinkHandler::instance();
    links.setHooks({.signedIn = [] { return vq::app::loadSession().has_value(); },
                    .window = [&window]() -> QWidget* { return &window; },
                    .coldSignIn = {},
                    .showRooms = [] { vq::app::shellSection().set(1); }});
    QObject::connect(&instance, &vq::runner::SingleInstance::messageReceived, &app,
                     [&links, &window](const vq::runner::InstanceMessage& m) {
                         if (m.kind == vq::runner::InstanceMessage::Kind::link)
                             links.onUri(QUrl(m.link, QUrl::StrictMode));
                         else
                             window.bringForward();
                     });
    window.bringForward();
    links.start(link);
    return app.exec();
}
