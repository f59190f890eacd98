#pragma once
// coord_dev_server on 127.0.0.1:8443 in the test's private network namespace, over TLS
// with its own CA, and its admin API through curl. The app's coordination client is
// pointed at it (CORVANE_COORD_URL, CORVANE_COORD_CA).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>

#include <memory>
#include <nlohmann/json.hpp>

#include "core/app_log.h"
#include "core/coordinator_client.h"
#include "qt_testutil.h"
#include "testutil.h"
#include "util/app_time.h"

namespace vq::test {

namespace co = vq::app::coordinator;
using Json = nlohmann::ordered_json;

// Time for the app's services in tests: sleeps and one-shot timers end at once (on the
// next turn of the event loop), each one's length recorded; repeating timers keep the
// real clock, so a tick interval set far out stays out of the way.
class QuickSleeps : public vq::app::AppTime {
  public:
    qint64 nowMs() const override { return system().nowMs(); }
    qint64 monotonicMs() const override { return system().monotonicMs(); }
    std::unique_ptr<vq::app::AppTimer> after(qint64 ms, QObject* context,
                                             std::function<void()> fn) override {
        sleeps.append(ms);
        return system().after(0, context, std::move(fn));
    }
    std::unique_ptr<vq::app::AppTimer> every(qint64 ms, QObject* context,
                                             std::function<void()> fn) override {
        return system().every(ms, context, std::move(fn));
    }
    QList<qint64> sleeps;
};

class CoordServerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        data = QString::fromStdString((tmp / "coord").string());
        start();
        qputenv("CORVANE_COORD_URL", "https://127.0.0.1:8443");
        qputenv("CORVANE_COORD_CA", (data + "/ca.pem").toUtf8());
    }
    void TearDown() override {
        stop();
        coord.reset();
    }
    void start(QStringList extra = {}) {
        server = std::make_unique<QProcess>();
        server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server->start(QString::fromStdString(
                          vq::test::build_path("devtools/coord_server/coord_dev_server").string()),
                      QStringList{"--data", data} + extra);
        ASSERT_TRUE(server->waitForStarted());
        ASSERT_TRUE(qtWaitFor([&] {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, 8443);
            return s.waitForConnected(100);
        }));
    }
    void stop() {
        if (!server) return;
        server->kill();
        server->waitForFinished();
        server.reset();
    }
    // The admin API (and anything else) through curl, trusting the server's CA.
    Json admin(const QByteArray& method, const QString& path, const Json& body = Json()) {
        QStringList args = {"-sS", "--cacert", data + "/ca.pem",
                            "-X",  method,     "https://127.0.0.1:8443" + path};
        if (!body.is_null()) args << "--data-binary" << QString::fromStdString(body.dump());
        auto r = qtRunProcess("curl", args);
        return Json::parse(r.out.toStdString(), nullptr, false);
    }
    QList<Json> requests() {
        QList<Json> out;
        const Json all = admin("GET", "/dev/requests");
        for (const auto& r : all["requests"]) out << r;
        return out;
    }
    int64_t account(const char* email) {
        return admin("POST", "/dev/accounts", {{"email", email}})["account_id"].get<int64_t>();
    }
    int64_t device(int64_t acc, const std::string& key, Json extra = Json::object()) {
        Json body = extra;
        body["account_id"] = acc;
        body["wg_public_key"] = key;
        return admin("POST", "/dev/devices", body)["virtual_id"].get<int64_t>();
    }

    vq::test::TempDir tmp;
    QString data;
    std::unique_ptr<QProcess> server;
    QuickSleeps time;
    // The test's own client of the server (the app's services have theirs).
    co::CoordinatorClient coord{time};
};

// A file's bytes; empty when it cannot be read.
inline QByteArray readFileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The server, and an application directory (CORVANE_APP_DIR) and home folder of the
// test's own.
class AppDirFixture : public CoordServerFixture {
  protected:
    void SetUp() override {
        CoordServerFixture::SetUp();
        appDir = QString::fromStdString((tmp / "app").string());
        QDir().mkpath(appDir);
        qputenv("CORVANE_APP_DIR", appDir.toUtf8());
        // The log file is chosen once per run: this test's lines go to its own folder.
        vq::app::AppLog::restartRun();
    }
    QString appDir;
    TestHome testHome{QString::fromStdString((tmp / "home").string())};
};

}  // namespace vq::test
