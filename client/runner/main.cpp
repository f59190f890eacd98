// Process entry of the desktop application.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <cstdio>

#include "util/app_paths.h"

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

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("corvane"));
    QApplication::setQuitOnLastWindowClosed(false);
    QString error;
    if (!vq::app::ensureAppDir(&error)) {
        std::fprintf(stderr, "corvane: %s\n", qPrintable(error));
        return 1;
    }
    quitOnTerm(&app);
    return app.exec();
}
