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

#include "core/method_channel.h"
#include "path_monitor.h"
#include "root/app_services.h"
#include "root/startup.h"
#include "runner_shell.h"
#include "shell/main_window.h"
#include "shell/startup_error.h"
#include "single_instance.h"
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

// Runs the start-up; the core library missing ends the application with its error.
QCoro::Task<> start(vq::runner::RunnerShell& shell, vq::app::ProgramRoot& root) {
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
    vq::runner::RunnerShell shell(root, link);
    QObject::connect(&instance, &vq::runner::SingleInstance::messageReceived, &app,
                     [&shell](const vq::runner::InstanceMessage& m) {
                         if (m.kind == vq::runner::InstanceMessage::Kind::link)
                             shell.onLink(QUrl(m.link, QUrl::StrictMode));
                         else if (shell.window())
                             shell.window()->bringForward();
                     });
    QTimer::singleShot(0, &app, [&shell, &root] { start(shell, root); });
    return app.exec();
}
