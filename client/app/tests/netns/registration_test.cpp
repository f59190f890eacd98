// Device registration and the relay-serving proof of the real core library against
// coord_dev_server over TLS, in a private namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "core/coordinator_client.h"
#include "ffi/mesh_core_bindings.h"
#include "ffi/mesh_core_isolate.h"
#include "qt_testutil.h"
#include "testutil.h"
#include "util/app_time.h"

using namespace vq::app;
using vq::app::coordinator::CoordinatorClient;
using vq::app::coordinator::RelayServingProof;
namespace fs = std::filesystem;

namespace {

QJsonObject parse(const QString& s) {
    return QJsonDocument::fromJson(s.toUtf8()).object();
}

class Registration : public ::testing::Test {
  protected:
    void SetUp() override {
        server.setProgram(QString::fromStdString(
            vq::test::build_path("devtools/coord_server/coord_dev_server").string()));
        server.setArguments({"--listen", "127.0.0.1:8443", "--data",
                             QString::fromStdString((tmp / "coord").string())});
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start();
        QByteArray out;
        ASSERT_TRUE(vq::test::qtWaitFor([&] {
            out += server.readAll();
            return out.contains("CA ");
        })) << out.toStdString();
        ca = QString::fromStdString((tmp / "coord/ca.pem").string());
        qputenv("CORVANE_COORD_CA", ca.toUtf8());
        qputenv("CORVANE_COORD_URL", "https://127.0.0.1:8443");
        auto r =
            vq::test::qtRunProcess("/usr/bin/curl", {"-s", "--cacert", ca, "-X", "POST", "--data",
                                                     R"({"email":"owner@example.com"})",
                                                     "https://127.0.0.1:8443/dev/accounts"});
        account = parse(QString::fromUtf8(r.out))["account_id"].toInt();
        ASSERT_GT(account, 0) << r.out.toStdString();
        native = MacosNative::load();
    }
    void TearDown() override {
        server.terminate();
        server.waitForFinished(5000);
        qunsetenv("CORVANE_COORD_CA");
        qunsetenv("CORVANE_COORD_URL");
    }

    QString request(qint64 accountId, std::optional<qint64> update = {}) const {
        QJsonObject r{{"identity_key_path", QString::fromStdString(key.string())},
                      {"endpoint", "https://127.0.0.1:8443"},
                      {"account_id", accountId},
                      {"owner_ref", 1},
                      {"candidates",
                       QJsonArray{QJsonObject{
                           {"addr_type", 0}, {"port", 51820}, {"addr", QJsonArray{10, 0, 0, 5}}}}},
                      {"reachability_grade", 2},
                      {"relay_role", 1},
                      {"wg_public_key_hex", QString(64, 'a')}};
        if (update) r["update_virtual_id"] = *update;
        return QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
    }

    vq::test::TempDir tmp;
    fs::path key = tmp / "app" / "vq_identity_key.bin";
    QProcess server;
    QString ca;
    qint64 account = 0;
    std::unique_ptr<MacosNative> native;
};

}  // namespace

TEST_F(Registration, VidKeyUpdateAndRefusals) {
    auto first = parse(native->registerDevice(request(account)));
    ASSERT_EQ(first["ok"], true) << QJsonDocument(first).toJson().toStdString();
    const qint64 vid = first["virtual_id"].toInteger();
    EXPECT_GT(vid, 0);
    EXPECT_EQ(first["account_id"].toInteger(), account);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    auto kept = parse(native->registerDevice(request(account, vid)));
    EXPECT_EQ(kept["ok"], true);
    EXPECT_EQ(kept["virtual_id"].toInteger(), vid);
    auto again = parse(native->registerDevice(request(account)));
    EXPECT_EQ(again["ok"], true);
    EXPECT_EQ(again["virtual_id"].toInteger(), 0);

    // The server's refusal comes through as it was sent.
    auto unknown = parse(native->registerDevice(request(account + 1000)));
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(unknown["status"], "rejected");
    EXPECT_EQ(unknown["error"], "unknown account");

    // Without the development CA the certificate is not trusted.
    qunsetenv("CORVANE_COORD_CA");
    auto untrusted = parse(native->registerDevice(request(account, vid)));
    EXPECT_EQ(untrusted["ok"], false);
    EXPECT_TRUE(untrusted["error"].toString().startsWith("registration request failed"))
        << untrusted["error"].toString().toStdString();
    qputenv("CORVANE_COORD_CA", ca.toUtf8());
    // A damaged key file is an error and stays as it is.
    fs::resize_file(key, 31);
    auto damaged = parse(native->registerDevice(request(account, vid)));
    EXPECT_EQ(damaged["ok"], false);
    EXPECT_EQ(fs::file_size(key), 31u);
}

TEST_F(Registration, RelayServingProofIsAcceptedAndAReplayRefused) {
    auto reg = parse(native->registerDevice(request(account)));
    const qint64 vid = reg["virtual_id"].toInteger();
    ASSERT_GT(vid, 0);
    MeshCoreIsolate iso;
    const QString ask = QString(R"({"identity_key_path":"%1","account_id":%2,"virtual_id":%3,)"
                                R"("cert_fp":"5e1f","external_port":443})")
                            .arg(QString::fromStdString(key.string()))
                            .arg(account)
                            .arg(vid);
    auto signedText = vq::test::qtRun(iso.signRelayServing(ask));
    ASSERT_TRUE(signedText);
    auto proof = parse(*signedText);
    ASSERT_EQ(proof["ok"], true) << signedText->toStdString();
    RelayServingProof p{account,
                        "5e1f",
                        proof["counter"].toInteger(),
                        443,
                        proof["identity_public_key"].toString(),
                        proof["signature"].toString(),
                        vid};
    CoordinatorClient coordinator(AppTime::system());
    auto accepted = [&] {
        auto r = vq::test::qtRun(coordinator.reportRelayServing(p));
        return r ? std::optional<bool>(r->has_value()) : std::nullopt;
    };
    EXPECT_EQ(accepted(), std::optional<bool>(true));
    EXPECT_EQ(accepted(), std::optional<bool>(false));  // replay
    auto next = parse(*vq::test::qtRun(iso.signRelayServing(ask)));
    p.counter = next["counter"].toInteger();
    p.signature = next["signature"].toString();
    EXPECT_EQ(p.counter, proof["counter"].toInteger() + 1);
    EXPECT_EQ(accepted(), std::optional<bool>(true));
}
