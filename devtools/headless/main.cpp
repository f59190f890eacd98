// corvane_headless: runs the application's start-up without its window, tray or pages,
// then the user's actions given on the command line, in order; afterwards it keeps
// running (the synchronisation tick) until SIGTERM or SIGINT. Every change of the
// application state is printed as one line.
//
//   --sign-in ACCOUNT USER EMAIL   as a finished browser sign-in leaves the state
//   --connect                      the connect command
//   --share PATH                   share a folder (the user's own share)
//   --allow SHARE ACCOUNT          let an account open a share
//   --talk ROOT DEVICE SYNC_PEERS AI_COMMAND
//                                  register this device's room-channel project
//   --tick-ms N                    tick interval (default 10000)
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <functional>

#include "core/app_services.h"
#include "core/app_state.h"
#include "core/session.h"
#include "core/startup.h"
#include "share/folder_acl_store.h"
#include "util/app_paths.h"

namespace {

using vq::app::MacosAppState;

int g_quitPipe[2] = {-1, -1};

void onSignal(int) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(g_quitPipe[1], &c, 1);
}

void quitOnSignals(QCoreApplication* app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_quitPipe) != 0) return;
    auto* n = new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, app);
    QObject::connect(n, &QSocketNotifier::activated, app, [n] {
        n->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

template <typename T>
QString opt(const std::optional<T>& v) {
    if (!v) return QStringLiteral("-");
    if constexpr (std::is_same_v<T, QString>)
        return *v;
    else
        return QString::number(*v);
}

QString summary(const MacosAppState& s) {
    const auto& reg = s.registration();
    const auto& tunnel = s.tunnel();
    return QStringLiteral(
               "state registration=%1 vid=%2 account=%3 tunnel=%4 address=%5 overlay=%6 "
               "peers=%7 shares=%8 talk_root=%9 error=%10 tunnel_error=%11")
        .arg(vq::app::toString(reg.registrationState), opt(reg.vid), opt(reg.accountId),
             vq::app::toString(tunnel.tunnelState), opt(tunnel.tunnelAddress),
             tunnel.myOverlayIpv4.isEmpty() ? QStringLiteral("-") : tunnel.myOverlayIpv4)
        .arg(s.tickMemory().lastPeerCount)
        .arg(s.shares().shares.size())
        .arg(opt(s.talk().talkRoot), opt(reg.errorMessage), opt(tunnel.tunnelError));
}

struct Action {
    QString name;
    std::function<QCoro::Task<>(MacosAppState&)> run;
};

// The shell of a program without a screen: every visual step is left out.
class NoScreen : public vq::app::StartupShell {};

QCoro::Task<> runAll(vq::app::ProgramRoot& root, QList<Action> actions) {
    NoScreen shell;
    co_await vq::app::runMacosApp(shell, root);
    MacosAppState& state = root.services().state();
    for (const auto& a : actions) {
        say(QStringLiteral("action ") + a.name);
        try {
            co_await a.run(state);
        } catch (const vq::app::service_client::ShareRegisterException& e) {
            say(QStringLiteral("action failed: ") + e.code);
        } catch (const std::exception& e) {
            say(QStringLiteral("action failed: ") + QString::fromUtf8(e.what()));
        }
    }
    say(QStringLiteral("ready"));
}

int usage() {
    std::fprintf(stderr,
                 "usage: corvane_headless [--sign-in ACCOUNT USER EMAIL] [--connect] "
                 "[--share PATH] [--allow SHARE ACCOUNT]\n"
                 "                        [--talk ROOT DEVICE SYNC_PEERS AI_COMMAND] "
                 "[--tick-ms N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvane"));
    const QStringList args = app.arguments().mid(1);
    QList<Action> actions;
    vq::app::AppServices::Options options;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        auto take = [&](int n) -> QStringList {
            if (i + n >= args.size()) return {};
            QStringList v = args.mid(i + 1, n);
            i += n;
            return v;
        };
        if (a == "--sign-in") {
            const QStringList v = take(3);
            if (v.size() != 3) return usage();
            actions.append({a, [v](MacosAppState& s) -> QCoro::Task<> {
                                s.adoptSignIn(v[0].toLongLong(), v[1].toLongLong(), v[2]);
                                vq::app::saveSession({QString(), v[0].toLongLong(),
                                                      v[1].toLongLong(), QStringLiteral("owner"),
                                                      v[2]});
                                s.setLoggedIn(true);
                                co_return;
                            }});
        } else if (a == "--connect") {
            actions.append({a, [](MacosAppState& s) { return s.connect(); }});
        } else if (a == "--share") {
            const QStringList v = take(1);
            if (v.size() != 1) return usage();
            actions.append({a, [v](MacosAppState& s) {
                                return s.registerShare(QString(), v[0], QStringLiteral("account"));
                            }});
        } else if (a == "--allow") {
            const QStringList v = take(2);
            if (v.size() != 2) return usage();
            actions.append({a, [v](MacosAppState& s) -> QCoro::Task<> {
                                auto& store = vq::app::FolderAclStore::instance();
                                store.load();
                                auto accounts = store.allowed(v[0]);
                                accounts.insert(v[1].toLongLong());
                                store.setAllowed(v[0], accounts);
                                co_await s.pushFolderAcl();
                            }});
        } else if (a == "--talk") {
            const QStringList v = take(4);
            if (v.size() != 4) return usage();
            actions.append({a, [v](MacosAppState& s) {
                                return s.registerTalkProject(v[0], QStringLiteral("central"), v[1],
                                                             QStringLiteral("xiltalk-rooms"), {},
                                                             v[2], v[3]);
                            }});
        } else if (a == "--tick-ms") {
            const QStringList v = take(1);
            bool ok = false;
            const int ms = v.value(0).toInt(&ok);
            if (!ok || ms <= 0) return usage();
            options.state.tickInterval = std::chrono::milliseconds(ms);
        } else {
            return usage();
        }
    }
    quitOnSignals(&app);
    vq::app::ProgramRoot root(std::move(options));
    try {
        MacosAppState& state = root.services().state();
        QString last;
        QObject::connect(&state, &MacosAppState::changed, &app, [&state, &last] {
            const QString now = summary(state);
            if (now == last) return;
            last = now;
            say(now);
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane_headless: %s\n", e.what());
        return 1;
    }
    QTimer::singleShot(0, &app, [&root, actions] { runAll(root, actions); });
    return app.exec();
}
