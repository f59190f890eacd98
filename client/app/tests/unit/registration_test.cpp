// Registration pieces without a loop: candidate records, the request, the signature,
// the registration files and the paths an older installation's files may take.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>

#include <filesystem>

#include "core/registration.h"
#include "testutil.h"

namespace {

namespace reg = vq::app::registration;
using Json = nlohmann::ordered_json;

QString qs(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

TEST(Registration, CandidateRecords) {
    struct Case {
        const char* text;
        const char* record;  // nullptr: skipped
    } cases[] = {
        {"10.0.0.5:51820", R"({"addr_type":0,"port":51820,"addr":[10,0,0,5]})"},
        {"0.0.0.0:1", R"({"addr_type":0,"port":1,"addr":[0,0,0,0]})"},
        {"255.255.255.255:65535", R"({"addr_type":0,"port":65535,"addr":[255,255,255,255]})"},
        {"[fd00::1]:51820", nullptr},
        {"fd00::1:51820", nullptr},
        {"10.0.0.256:51820", nullptr},
        {"10.0.0.5:0", nullptr},
        {"10.0.0.5:65536", nullptr},
        {"10.0.0.5:", nullptr},
        {":51820", nullptr},
        {"10.0.5:51820", nullptr},
        {"10.0.0.5.1:51820", nullptr},
        {"10.0.0.-5:51820", nullptr},
        {"10.0.0.5:+80", nullptr},
        {"10.0.0.5:8 0", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto r = reg::candidateRecord(QString::fromUtf8(c.text));
        if (!c.record) {
            EXPECT_FALSE(r) << c.text;
            continue;
        }
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->dump(), c.record) << c.text;
    }
    EXPECT_EQ(
        reg::candidateRecords({"[::1]:5", "1.2.3.4:5", "bad", "5.6.7.8:9"}).dump(),
        R"([{"addr_type":0,"port":5,"addr":[1,2,3,4]},{"addr_type":0,"port":9,"addr":[5,6,7,8]}])");
}

TEST(Registration, RequestKeysInOrder) {
    reg::RequestInput in;
    in.identityKeyPath = "/s/vq_identity_key.bin";
    in.endpoint = "https://coord:8443";
    in.accountId = 7;
    in.ownerRef = 1007;
    in.candidates = QStringList{"10.0.0.5:51820"};
    in.reachabilityGrade = 2;
    in.wgPublicKey = QString(64, 'a');
    in.relayRole = true;
    in.updateVirtualId = 42;
    EXPECT_EQ(reg::buildRequest(in).dump(),
              R"({"identity_key_path":"/s/vq_identity_key.bin","endpoint":"https://coord:8443",)"
              R"("account_id":7,"owner_ref":1007,)"
              R"("candidates":[{"addr_type":0,"port":51820,"addr":[10,0,0,5]}],)"
              R"("reachability_grade":2,"relay_role":1,"wg_public_key_hex":")" +
                  std::string(64, 'a') + R"(","update_virtual_id":42})");

    // Without the daemon's information and without a vid: empty key, grade 0, no update.
    reg::RequestInput bare;
    bare.reachabilityGrade = 5;
    bare.wgPublicKey = "ignored";
    const Json r = reg::buildRequest(bare);
    EXPECT_EQ(r["candidates"], Json::array());
    EXPECT_EQ(r["reachability_grade"], 0);
    EXPECT_EQ(r["wg_public_key_hex"], "");
    EXPECT_EQ(r["relay_role"], 0);
    EXPECT_FALSE(r.contains("update_virtual_id"));
}

TEST(Registration, SignatureIsLongerThanTheStoredCandidates) {
    const Json records = reg::candidateRecords({"10.0.0.5:51820"});
    const QString sig = reg::signature(records, 3, false);
    EXPECT_EQ(sig, QString::fromStdString(records.dump()) + "|grade=3|relay_role=0");
    EXPECT_NE(sig, QString::fromStdString(records.dump()));
    EXPECT_NE(sig, reg::signature(records, 3, true));
}

TEST(Registration, Files) {
    vq::test::TempDir tmp;
    const QString dir = qs(tmp.path());
    EXPECT_FALSE(reg::readRegistration(dir).virtualId);
    ASSERT_TRUE(reg::writeRegistration(dir, 42, 7));
    auto saved = reg::readRegistration(dir);
    EXPECT_EQ(saved.virtualId, 42);
    EXPECT_EQ(saved.accountId, 7);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/vq_registration.json").toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    writeFile(dir + "/vq_registration.json", R"({"virtual_id":0})");
    saved = reg::readRegistration(dir);
    EXPECT_EQ(saved.virtualId, 0);
    EXPECT_FALSE(saved.accountId);

    struct Legacy {
        const char* text;
        std::optional<qint64> vid;
    } legacy[] = {{" 42\n", 42}, {"0", std::nullopt}, {"x", std::nullopt}, {"", std::nullopt}};
    for (const auto& l : legacy) {
        writeFile(dir + "/vq_virtual_id", l.text);
        EXPECT_EQ(reg::readLegacyVirtualId(dir), l.vid) << l.text;
    }
}

TEST(Registration, CarriedOverFilesStayInside) {
    vq::test::TempDir tmp;
    const QString dir = qs(tmp.path() / "support");
    const QString outside = qs(tmp.path() / "outside");
    QDir().mkpath(dir + "/sub");
    QDir().mkpath(outside);
    ASSERT_TRUE(QFile::link(outside, dir + "/escape"));
    ASSERT_TRUE(QFile::link(outside + "/f", dir + "/dangling"));
    const QString root = QFileInfo(dir).canonicalFilePath();
    struct Case {
        const char* rel;
        const char* want;  // relative to the support directory; nullptr: refused
    } cases[] = {
        {"vq_session.json", "vq_session.json"},
        {"sub/new/file.bin", "sub/new/file.bin"},
        {"a\\b.txt", "a/b.txt"},
        {"/etc/passwd", nullptr},
        {"../outside/x", nullptr},
        {"sub/../../x", nullptr},
        {"./x", nullptr},
        {"escape/x", nullptr},
        {"escape", nullptr},
        {"dangling", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto p = reg::pathInside(dir, QString::fromUtf8(c.rel));
        if (!c.want) {
            EXPECT_FALSE(p) << c.rel << " -> " << p.value_or("").toStdString();
            continue;
        }
        ASSERT_TRUE(p) << c.rel;
        EXPECT_EQ(*p, root + "/" + c.want);
    }
    EXPECT_EQ(reg::decodeHexPairs("00ff7a1"), QByteArray("\x00\xff\x7a", 3));
    EXPECT_EQ(reg::decodeHexPairs(""), QByteArray());
    EXPECT_FALSE(reg::decodeHexPairs("0g"));
    EXPECT_FALSE(reg::decodeHexPairs(" 1"));
}

// The library's answer as both the registration and the sign-in read it: each member
// only with its own type.
TEST(Registration, OneReaderOfTheAnswer) {
    struct Case {
        const char* answer;
        bool ok;
        std::optional<QString> error, status;
        std::optional<qint64> vid, account;
    };
    const Case cases[] = {
        {R"({"ok":true,"virtual_id":5,"account_id":7})", true, {}, {}, 5, 7},
        {R"({"ok":true,"virtual_id":0,"account_id":7})", true, {}, {}, 0, 7},
        {R"({"ok":true,"virtual_id":"5","account_id":7.5})", true, {}, {}, {}, {}},
        {R"({"ok":false,"error":"bad signature","status":"rejected"})",
         false,
         "bad signature",
         "rejected",
         {},
         {}},
        {R"({"ok":"true","error":5,"status":null})", false, {}, {}, {}, {}},
        {R"({})", false, {}, {}, {}, {}},
        {R"([1])", false, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto a = reg::readAnswer(Json::parse(c.answer));
        EXPECT_EQ(a.ok, c.ok) << c.answer;
        EXPECT_EQ(a.error, c.error) << c.answer;
        EXPECT_EQ(a.status, c.status) << c.answer;
        EXPECT_EQ(a.virtualId, c.vid) << c.answer;
        EXPECT_EQ(a.accountId, c.account) << c.answer;
    }
}

}  // namespace
