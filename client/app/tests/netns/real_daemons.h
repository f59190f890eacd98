#pragma once
// The real daemon (and its backup agent) of a namespace test, each a child process with
// its folders in a temporary directory: the log it writes lands in `log`.
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>

#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/service_client.h"
#include "qt_testutil.h"
#include "testutil.h"

namespace vq::test {

inline QString qs(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

inline bool portAnswers(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    bool ok = s.waitForConnected(200);
    s.abort();
    return ok;
}

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Daemons {
    vq::test::TempDir tmp;
    QString log = qs(tmp / "log"), daemonDir = qs(tmp / "daemon"), agentDir = qs(tmp / "agent"),
            legacy = qs(tmp / "legacy");
    std::vector<std::unique_ptr<QProcess>> procs;

    Daemons() {
        QDir().mkpath(log);
        QDir().mkpath(legacy);
        QFile port(legacy + "/vq_wg_port");
        port.open(QIODevice::WriteOnly);
        port.write("50123");
        QFile session(legacy + "/vq_session.json");
        session.open(QIODevice::WriteOnly);
        session.write("{}");
    }
    ~Daemons() {
        for (auto& p : procs) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
    QProcess* start(bool agent) {
        auto p = std::make_unique<QProcess>();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("CORVANE_LOG_DIR", log);
        env.insert("CORVANE_DAEMON_DIR", daemonDir);
        env.insert("CORVANE_AGENT_DIR", agentDir);
        env.insert("CORVANE_LEGACY_DIR", legacy);
        // STUN goes to a closed loopback port: nothing leaves the namespace.
        env.insert("CORVANE_STUN_SERVERS", "127.0.0.1:9,127.0.0.1:9");
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->setStandardOutputFile(QProcess::nullDevice());
        p->start(qs(vq::test::build_path("client/helper/corvane_vudavir")),
                 agent ? QStringList{"--backup-agent"} : QStringList{});
        EXPECT_TRUE(p->waitForStarted());
        quint16 port =
            agent ? vq::app::service_client::kAgentPort : vq::app::service_client::kDaemonPort;
        EXPECT_TRUE(qtWaitFor([&] { return portAnswers(port); }));
        procs.push_back(std::move(p));
        return procs.back().get();
    }
    static void stop(QProcess* p) {
        p->kill();
        p->waitForFinished(5000);
    }
};

}  // namespace vq::test
