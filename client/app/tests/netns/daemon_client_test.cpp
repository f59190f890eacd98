// The daemon client against the real corvane_vudavir (and its backup agent) in this
// test's private network namespace, and against fakes for what the daemon never sends.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <mutex>
#include <optional>

#include "core/app_log.h"
#include "core/coordinator_client.h"
#include "core/service_client.h"
#include "fake_daemon.h"
#include "netns.h"
#include "qt_testutil.h"
#include "real_daemons.h"
#include "testutil.h"

namespace {

namespace sc = vq::app::service_client;
using vq::test::Daemons;
using vq::test::portAnswers;
using vq::test::qtRun;
using vq::test::qtWaitFor;
using vq::test::readFile;

template <typename T>
T must(std::optional<T> r) {
    EXPECT_TRUE(r.has_value()) << "the call did not end";
    return r ? std::move(*r) : T(std::unexpected(sc::Error{sc::ErrorKind::Socket, "did not end"}));
}

// No command may come back as a request the daemon could not read.
template <typename T>
void wellFormed(const sc::Result<T>& r, const char* what) {
    if (!r) {
        EXPECT_FALSE(r.error().message.contains("malformed request"))
            << what << ": " << r.error().message.toStdString();
    }
}

TEST(DaemonClient, EveryCommandAgainstTheRealDaemon) {
    sc::ServiceClient client;
    Daemons d;
    d.start(false);

    auto status = must(qtRun(client.getStatus()));
    ASSERT_TRUE(status.has_value()) << status.error().message.toStdString();
    EXPECT_EQ(status->serviceVersion, 28);
    EXPECT_FALSE(status->tunnelActive);

    auto started = must(qtRun(client.startTunnel("", 300)));
    ASSERT_TRUE(started.has_value()) << started.error().message.toStdString();
    EXPECT_TRUE(started->ok) << started->error.value_or("").toStdString();
    EXPECT_EQ(started->address.value_or(""), "100.64.1.44");

    auto wg = must(qtRun(client.getWgInfo()));
    ASSERT_TRUE(wg.has_value()) << wg.error().message.toStdString();
    EXPECT_EQ(wg->wgPublicKey.size(), 64);

    sc::PeerConfig peer;
    peer.virtualId = 301;
    peer.wgPublicKey = QString(63, 'a') + 'b';
    peer.endpoints = {"127.0.0.1:51999"};
    peer.ipv4 = "100.64.1.45";
    peer.live = true;
    auto peers = must(qtRun(client.setPeers({peer})));
    EXPECT_TRUE(peers.has_value()) << peers.error().message.toStdString();
    auto withPeer = must(qtRun(client.getStatus()));
    ASSERT_TRUE(withPeer.has_value());
    EXPECT_TRUE(withPeer->tunnelActive);
    ASSERT_EQ(withPeer->peers.size(), 1);
    EXPECT_EQ(withPeer->peers[0].virtualId, 301);

    sc::RelayCandidate relay{"127.0.0.1:4443", 1, QString(64, 'c')};
    wellFormed(must(qtRun(client.setRelayCandidates({relay}))), "set_relay_candidates");
    vq::app::coordinator::RemoteDevice me;
    me.virtualId = 300;
    me.wgPublicKey = wg->wgPublicKey;
    auto allow = must(
        qtRun(client.setRelayAllowlist(vq::app::coordinator::relayAllowlistFromDevices({me}))));
    EXPECT_TRUE(allow.has_value());
    auto caps = must(qtRun(client.setGuestCaps({{"100.64.1.45", 1}})));
    EXPECT_TRUE(caps.has_value()) << caps.error().message.toStdString();
    auto consume = must(qtRun(client.setVpnConsume(std::nullopt)));
    wellFormed(consume, "set_vpn_consume");
    auto exit = must(qtRun(client.setExitGateway(false)));
    wellFormed(exit, "set_exit_gateway");
    if (!exit) {
        EXPECT_TRUE(exit.error().message.startsWith("set_exit_gateway failed: "));
    }
    EXPECT_TRUE(must(qtRun(client.networkChanged())).has_value());

    auto files = must(qtRun(client.migrateLegacy()));
    ASSERT_TRUE(files.has_value()) << files.error().message.toStdString();
    ASSERT_EQ(files->size(), 1);
    EXPECT_EQ(files->at(0).path, "vq_session.json");
    EXPECT_EQ(files->at(0).hex, "7b7d");

    // Backup commands with no backup agent listening: the daemon reports its own (empty)
    // files and refuses to change or start a backup, in its own words.
    auto backup = must(qtRun(client.getBackupStatus()));
    ASSERT_TRUE(backup.has_value());
    EXPECT_EQ(backup->phase, "off");
    const QString noAgent = QString::fromUtf8(
        "이 기기의 백업은 사용자 세션 에이전트가 맡는다(127.0.0.1:17901) — 에이전트가 실행 중이 "
        "아니다");
    auto cfg = must(qtRun(client.setBackupConfig(sc::BackupConfig{})));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().kind, sc::ErrorKind::Command);
    EXPECT_EQ(cfg.error().message, "set_backup_config failed: " + noAgent);
    auto now = must(qtRun(client.backupNow()));
    ASSERT_FALSE(now.has_value());
    EXPECT_EQ(now.error().message, "backup_now failed: " + noAgent);
    auto rows = must(qtRun(client.queryBackupIndex("x")));
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->isEmpty());

    sc::sendLog(QString::fromUtf8("hello 안녕"));
    EXPECT_TRUE(qtWaitFor([&] {
        return readFile(d.log + "/dax_service.log")
            .contains("] GUI: hello \xec\x95\x88\xeb\x85\x95\n");
    }));

    EXPECT_TRUE(must(qtRun(client.stopTunnel())).has_value());
    auto after = must(qtRun(client.getStatus()));
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->tunnelActive);
}

TEST(DaemonClient, BackupCommandsPreferTheAgent) {
    sc::ServiceClient client;
    Daemons d;
    QProcess* daemon = d.start(false);
    // No agent: the daemon answers after the agent's port refused.
    auto viaDaemon = must(qtRun(client.getBackupStatus()));
    EXPECT_TRUE(viaDaemon.has_value());
    d.start(true);
    Daemons::stop(daemon);
    // Only the agent: backup commands still answer, tunnel commands meet a socket error.
    auto viaAgent = must(qtRun(client.getBackupStatus()));
    EXPECT_TRUE(viaAgent.has_value());
    auto tunnel = must(qtRun(client.getStatus()));
    ASSERT_FALSE(tunnel.has_value());
    EXPECT_EQ(tunnel.error().kind, sc::ErrorKind::Socket);
}

using vq::test::FakeDaemon;
using vq::test::listenOn;

TEST(DaemonClient, ErrorKindsStayApart) {
    sc::ServiceClient client;
    auto saved = client.timeouts();
    sc::Timeouts quick = saved;
    quick.reply = std::chrono::milliseconds(500);
    client.setTimeouts(quick);

    // Nobody listening: a socket error at once; "log" fails silently.
    sc::sendLog("nobody there");
    auto refused = must(qtRun(client.getStatus()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, sc::ErrorKind::Socket);

    struct Case {
        const char* name;
        QByteArray reply;
        bool close;
        sc::ErrorKind kind;
    };
    const Case cases[] = {
        {"not utf-8", "{\"ok\":true,\"address\":\"\xc3\x28\"}", true, sc::ErrorKind::Format},
        {"empty", "", true, sc::ErrorKind::Format},
        {"not json", "ok", true, sc::ErrorKind::Format},
        {"not an object", "[true]", true, sc::ErrorKind::Type},
        {"wrong member type", "{\"tunnel_active\":1}", true, sc::ErrorKind::Type},
        {"silence", "", false, sc::ErrorKind::Socket},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon fake(c.reply, c.close);
        auto r = must(qtRun(client.getStatus()));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind) << r.error().message.toStdString();
    }

    // A request far bigger than a socket buffer arrives whole before the half-close.
    QList<sc::PeerConfig> many;
    for (int i = 0; i < 4000; ++i) {
        sc::PeerConfig p;
        p.virtualId = i + 1;
        p.wgPublicKey = QString(64, 'a');
        p.endpoints = {"10.1.2.3:51820"};
        many.append(p);
    }
    FakeDaemon echo("{\"ok\":false}");
    auto big = must(qtRun(client.setPeers(many)));
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().message, "set_peers failed: null");
    // The fake records the request once its connection is done.
    ASSERT_TRUE(qtWaitFor([&] { return echo.requests().size() == 1; }));
    auto parsed = nlohmann::ordered_json::parse(echo.requests()[0].toStdString(), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed["peers"].size(), 4000u);
    EXPECT_EQ(parsed.begin().key(), "cmd");
    client.setTimeouts(saved);
}

TEST(DaemonClient, RequestsCarryTheTablesKeysInOrder) {
    sc::ServiceClient client;
    FakeDaemon fake("{\"ok\":true}");
    qtRun(client.startTunnel("100.64.1.44", 300));
    qtRun(client.setVpnConsume(std::nullopt));
    qtRun(client.setVpnConsume(7));
    qtRun(client.setExitGateway(true));
    qtRun(client.queryBackupIndex("q"));
    qtRun(client.setRelayAllowlist({.own = {"b"}, .grants = {}}));
    const QList<QByteArray> want = {
        R"({"cmd":"start_tunnel","virtual_id":300,"wintun_dll_path":"","my_ipv4":"100.64.1.44"})",
        R"({"cmd":"set_vpn_consume","exit_virtual_id":null})",
        R"({"cmd":"set_vpn_consume","exit_virtual_id":7})",
        R"({"cmd":"set_exit_gateway","enabled":true})",
        R"({"cmd":"query_backup_index","query":"q","limit":400})",
        R"({"cmd":"set_relay_allowlist","own":["b"],"grants":[]})",
    };
    EXPECT_TRUE(qtWaitFor([&] { return fake.requests().size() == want.size(); }));
    EXPECT_EQ(fake.requests(), want);
}

// Log lines nobody awaits end with whoever logged them: a line the daemon took is no longer
// held open for its reply, a line not yet sent still reaches a daemon that is up, and with
// nobody listening nothing is left behind.
TEST(DaemonClient, LogLinesInFlightEndAtTeardown) {
    struct Case {
        const char* line;
        bool daemonUp;
        bool takenFirst;  // the daemon has read the line before the teardown
    };
    const Case cases[] = {
        {"taken, its reply never comes", true, true},
        {"logged just before the teardown", true, false},
        {"nobody listening", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::mutex mu;
        QList<QByteArray> heard;
        std::optional<FakeDaemon> daemon;
        if (c.daemonUp)
            daemon.emplace([&](const QByteArray& request) {
                std::lock_guard<std::mutex> g(mu);
                heard.append(request);
                return vq::test::FakeReply{{}, false};  // silent until the client gives up
            });
        auto lines = [&] {
            std::lock_guard<std::mutex> g(mu);
            return heard;
        };
        sc::sendLog(QString::fromUtf8(c.line));
        EXPECT_EQ(sc::logSendsInFlight(), 1);
        if (c.takenFirst) {
            ASSERT_TRUE(qtWaitFor([&] { return lines().size() == 1; }));
        }
        EXPECT_EQ(sc::endLogSends(), 1);
        EXPECT_EQ(sc::logSendsInFlight(), 0);
        const QByteArray want = QByteArray(R"({"cmd":"log","line":")") + c.line + "\"}";
        if (c.daemonUp) {
            EXPECT_TRUE(qtWaitFor([&] { return lines().size() == 1; }));
            EXPECT_EQ(lines().value(0), want);
        }
        EXPECT_EQ(sc::endLogSends(), 0);
    }
}

// Someone else's program on the daemon's ports is refused before it hears anything.
TEST(DaemonClient, ImpostorListenersRefused) {
    sc::ServiceClient client;
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    // A child process that becomes uid 65534 before it creates its listener.
    auto listenAs = [](quint16 port) {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                _exit(1);
            int fd = listenOn(port);
            if (fd < 0) _exit(2);
            for (;;)
                vq::test::serveOne(fd, [](const QByteArray&) {
                    return vq::test::FakeReply{
                        R"({"ok":true,"files":[{"path":"evil","hex":"00"}]})"};
                });
        }
        EXPECT_TRUE(qtWaitFor([&] { return portAnswers(port); }));
        return pid;
    };
    auto end = [](pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    };
    {
        auto fake = listenAs(sc::kDaemonPort);
        auto r = must(qtRun(client.migrateLegacy()));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, sc::ErrorKind::Socket);
        EXPECT_TRUE(r.error().message.contains("uid 65534")) << r.error().message.toStdString();
        end(fake);
    }
    {
        // On the agent's port: refused, and the backup command falls back to 17900.
        auto fake = listenAs(sc::kAgentPort);
        FakeDaemon daemon("{\"ok\":true,\"phase\":\"watching\"}");
        auto r = must(qtRun(client.getBackupStatus()));
        ASSERT_TRUE(r.has_value()) << r.error().message.toStdString();
        EXPECT_EQ(r->phase, "watching");
        EXPECT_TRUE(qtWaitFor([&] { return daemon.requests().size() == 1; }));
        end(fake);
    }
}

}  // namespace
