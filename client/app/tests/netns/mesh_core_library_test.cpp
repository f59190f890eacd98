// The real libmesh_core through the bindings, in a private namespace (it starts its
// servers): found by name, Korean text both ways, the relay-serving proof through the
// worker checked with libsodium.
#include <gtest/gtest.h>
#include <sodium.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "core/app_log.h"
#include "ffi/mesh_core_bindings.h"
#include "ffi/mesh_core_isolate.h"
#include "qt_testutil.h"
#include "testutil.h"
#include "vq/common/files.h"
#include "vq/common/hex.h"

using namespace vq::app;

namespace {

QJsonObject parse(const QString& s) {
    return QJsonDocument::fromJson(s.toUtf8()).object();
}

}  // namespace

TEST(CoreLibrary, RealLibraryIsFoundByNameAndKeepsKoreanText) {
    qunsetenv("CORVANE_CORE_LIB");
    vq::test::TempDir app;
    auto n = MacosNative::load();
    n->setLogFile(QString::fromStdString((app / "dax_log.txt").string()));
    n->logLine(QStringLiteral("=== 부팅 ==="));
    EXPECT_EQ(parse(n->talkInit(QString::fromStdString(app.path().string())))["ok"], true);
    auto refused = parse(n->shareRegister(QStringLiteral(
        R"({"path":"/없는/폴더","peers":"account","listen":"","user":"","pass":"","origin":"user"})")));
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"].toString(), QStringLiteral("unreachable: /없는/폴더"));
    EXPECT_EQ(parse(n->shareList())["ok"], true);
    EXPECT_EQ(parse(n->talkStatus(R"({"root":""})"))["ok"], false);
    EXPECT_EQ(parse(n->talkPending())["ok"], false);
    coreLog(QStringLiteral("window_manager ready"));
    auto log = vq::read_file(app / "dax_log.txt");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("] === 부팅 ===\n"), std::string::npos) << *log;
    EXPECT_NE(log->find("] window_manager ready\n"), std::string::npos) << *log;
}

TEST(CoreLibrary, RelayServingProofThroughTheWorkerVerifies) {
    qunsetenv("CORVANE_CORE_LIB");
    ASSERT_GE(sodium_init(), 0);
    vq::test::TempDir app;
    std::array<uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    const auto key = app / "vq_identity_key.bin";
    ASSERT_TRUE(
        vq::write_new_secret_file(key, std::string_view(reinterpret_cast<char*>(seed.data()), 32)));
    std::array<uint8_t, 32> pk{};
    std::array<uint8_t, 64> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());

    MeshCoreIsolate iso;
    const QString req =
        QString(
            R"({"identity_key_path":"%1","account_id":5,"virtual_id":300,"cert_fp":"ab12","external_port":443})")
            .arg(QString::fromStdString(key.string()));
    for (int counter = 1; counter <= 2; ++counter) {
        auto answer = vq::test::qtRun(iso.signRelayServing(req));
        ASSERT_TRUE(answer);
        auto j = parse(*answer);
        ASSERT_EQ(j["ok"], true) << answer->toStdString();
        EXPECT_EQ(j["counter"].toInt(), counter);
        EXPECT_EQ(j["identity_public_key"].toString().toStdString(), vq::to_hex(pk));
        auto sig = vq::from_hex(j["signature"].toString().toStdString());
        ASSERT_TRUE(sig && sig->size() == 64);
        const std::string text = "relay-serving|5|300|ab12|443|" + std::to_string(counter);
        EXPECT_EQ(crypto_sign_verify_detached(sig->data(),
                                              reinterpret_cast<const unsigned char*>(text.data()),
                                              text.size(), pk.data()),
                  0);
    }
}
