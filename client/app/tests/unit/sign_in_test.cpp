#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>

#include "auth/identity_vault.h"
#include "auth/oidc_deep_link.h"
#include "core/app_log.h"
#include "core/session.h"
#include "ui/shot.h"
#include "util/app_paths.h"

using namespace vq;
using namespace vq::app;

namespace {

class SignInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        qputenv("CORVANE_APP_DIR", dir.path().toUtf8());
        AppLog::restartRun();
        OidcDeepLink::resetForTest();
        OidcDeepLink::setColdHandler({});
        OidcDeepLink::setWaitLimit(std::chrono::minutes(10));
    }
    void TearDown() override {
        OidcDeepLink::resetForTest();
        OidcDeepLink::setColdHandler({});
        qunsetenv("CORVANE_APP_DIR");
    }
    QByteArray file(const QString& name) {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void put(const QString& name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    bool logged(const QString& text) {
        return waitFor([&] { return QString::fromUtf8(file("vq_client.log")).contains(text); });
    }
    static mode_t mode(const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }
    // A completion link for the sign-in begun last.
    static QUrl doneLink(const QString& query) {
        return QUrl(QStringLiteral("corvane://oauth/done?app_state=") +
                    OidcDeepLink::currentNonce() + u'&' + query);
    }

    QTemporaryDir dir;
};

TEST_F(SignInTest, SessionFileNeedsAllButEmail) {
    const struct {
        const char* content;
        bool loads;
        const char* email;
    } cases[] = {
        {R"({"session_token":"t","account_id":1,"user_id":2,"role":"owner","email":"a@b"})", true,
         "a@b"},
        {R"({"session_token":"","account_id":1,"user_id":2,"role":"member"})", true, ""},
        {R"({"session_token":"t","account_id":1,"user_id":2})", false, ""},
        {R"({"session_token":"t","account_id":"1","user_id":2,"role":"owner"})", false, ""},
        {R"({"account_id":1,"user_id":2,"role":"owner"})", false, ""},
        {R"([1,2])", false, ""},
        {"not json", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        put("vq_session.json", c.content);
        const auto s = loadSession();
        ASSERT_EQ(s.has_value(), c.loads);
        if (s) {
            EXPECT_EQ(s->email.value_or(QString()), QString::fromUtf8(c.email));
        }
    }
}

TEST_F(SignInTest, SessionIsWrittenWholeAndPrivate) {
    Session s{"tok", 7, 9, "owner", std::nullopt};
    ASSERT_TRUE(saveSession(s));
    EXPECT_EQ(file("vq_session.json"),
              R"({"session_token":"tok","account_id":7,"user_id":9,"role":"owner"})");
    EXPECT_EQ(mode(dir.filePath("vq_session.json")), 0600u);
    const auto back = loadSession();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->accountId, 7);
    clearSession();
    EXPECT_FALSE(loadSession());
}

TEST_F(SignInTest, BeginRecordsTheNonceAndLogsTheAddressWithoutIt) {
    const QUrl address = OidcDeepLink::begin("https://127.0.0.1:8443/", "google");
    const QString nonce = OidcDeepLink::currentNonce();
    EXPECT_EQ(nonce.size(), 32);
    EXPECT_EQ(address.path(), "/v1/auth/oidc/start/google");
    EXPECT_EQ(QUrlQuery(address).queryItemValue("app_state"), nonce);
    EXPECT_TRUE(file("oidc_pending.json").contains(nonce.toUtf8()));
    EXPECT_EQ(mode(dir.filePath("oidc_pending.json")), 0600u);
    EXPECT_TRUE(logged("app_state=REDACTED"));
    EXPECT_FALSE(file("vq_client.log").contains(nonce.toUtf8()));
}

TEST_F(SignInTest, AWrongAppStateIsIgnoredAndLogged) {
    OidcDeepLink::begin("https://127.0.0.1:8443", "google");
    const QString nonce = OidcDeepLink::currentNonce();
    OidcDeepLink::complete(QUrl("corvane://oauth/done?app_state=forged&account_id=1&user_id=2"));
    EXPECT_TRUE(logged("oidc deeplink: app_state 불일치 — 무시(위조?)"));
    EXPECT_EQ(OidcDeepLink::currentNonce(), nonce);
}

TEST_F(SignInTest, AfterARestartThePendingNonceFeedsTheColdHandler) {
    OidcDeepLink::begin("https://127.0.0.1:8443", "github");
    const QString nonce = OidcDeepLink::currentNonce();
    OidcDeepLink::resetForTest();  // the app was restarted during the sign-in
    std::optional<OidcDoneResult> got;
    OidcDeepLink::setColdHandler([&](const OidcDoneResult& r) { got = r; });
    OidcDeepLink::complete(QUrl("corvane://oauth/done?app_state=" + nonce +
                                "&account_id=11&user_id=12&email=a%40b.c&code=XYZ"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->accountId, 11);
    EXPECT_EQ(got->userId, 12);
    EXPECT_EQ(got->email, "a@b.c");
    EXPECT_EQ(got->code, "XYZ");
    EXPECT_FALSE(QFile::exists(dir.filePath("oidc_pending.json")));
}

// Runs wait() for the sign-in begun last and gives how it ended.
struct WaitOutcome {
    bool done = false;
    std::optional<OidcDoneResult> result;
    QString failure;
    bool cancelled = false;
};

std::shared_ptr<WaitOutcome> startWait() {
    auto outcome = std::make_shared<WaitOutcome>();
    [](std::shared_ptr<WaitOutcome> o) -> QCoro::Task<> {
        try {
            o->result = co_await OidcDeepLink::wait();
        } catch (const OidcLoginCancelled& e) {
            o->cancelled = true;
            o->failure = failureText(e);
        } catch (const std::exception& e) {
            o->failure = failureText(e);
        }
        o->done = true;
    }(outcome);
    return outcome;
}

TEST_F(SignInTest, WaitEndsWithTheLinksResultOrItsError) {
    const struct {
        const char* query;
        const char* failure;
    } cases[] = {
        {"account_id=3&user_id=4", nullptr},
        {"error=email_unverified",
         "이메일이 확인되지 않은 계정입니다. 제공자에서 이메일을 인증한 뒤 다시 시도하세요."},
        {"error=upstream_error", "로그인 서버에 연결하지 못했습니다. 잠시 후 다시 시도하세요."},
        {"error=denied", "소셜 로그인 실패 (denied)"},
        {"account_id=x&user_id=4", "로그인 응답이 올바르지 않습니다"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        OidcDeepLink::begin("https://127.0.0.1:8443", "google");
        auto outcome = startWait();
        OidcDeepLink::complete(doneLink(QString::fromLatin1(c.query)));
        ASSERT_TRUE(waitFor([&] { return outcome->done; }));
        if (c.failure) {
            EXPECT_EQ(outcome->failure, QString::fromUtf8(c.failure));
        } else {
            ASSERT_TRUE(outcome->result);
            EXPECT_EQ(outcome->result->accountId, 3);
        }
    }
}

TEST_F(SignInTest, CancelAndTimeOutEndTheWait) {
    OidcDeepLink::begin("https://127.0.0.1:8443", "google");
    auto cancelled = startWait();
    OidcDeepLink::cancel();
    ASSERT_TRUE(waitFor([&] { return cancelled->done; }));
    EXPECT_TRUE(cancelled->cancelled);
    EXPECT_FALSE(QFile::exists(dir.filePath("oidc_pending.json")));

    OidcDeepLink::setWaitLimit(std::chrono::milliseconds(20));
    OidcDeepLink::begin("https://127.0.0.1:8443", "google");
    auto late = startWait();
    ASSERT_TRUE(waitFor([&] { return late->done; }));
    EXPECT_EQ(late->failure, "로그인 대기 시간이 지났습니다");

    EXPECT_EQ(failureText(std::runtime_error("boom")), "Exception: boom");
}

TEST_F(SignInTest, VaultArchivesWhicheverIdentityFilesExist) {
    // No identity key yet: the registration and port are archived all the same.
    put("vq_registration.json", "{}");
    put("vq_wg_port", "51820");
    IdentityVault vault(dir.path());
    vault.archive(5, identityFileNames());
    EXPECT_TRUE(QFile::exists(vault.vaultDir(5) + "/vq_registration.json"));
    EXPECT_TRUE(QFile::exists(vault.vaultDir(5) + "/vq_wg_port"));
    EXPECT_EQ(mode(vault.vaultDir(5)), 0700u);
    EXPECT_FALSE(vault.hasArchive(5));
    EXPECT_FALSE(vault.restore(5, identityFileNames()));

    put("vq_identity_key.bin", "KEY-A");
    vault.archive(5, identityFileNames());
    for (const QString& name : identityFileNames()) QFile::remove(dir.filePath(name));
    ASSERT_TRUE(vault.restore(5, identityFileNames()));
    EXPECT_EQ(file("vq_identity_key.bin"), "KEY-A");
    EXPECT_EQ(file("vq_wg_port"), "51820");
    EXPECT_FALSE(QFile::exists(dir.filePath("vq_virtual_id")));
}

}  // namespace
