// The browser sign-in of the application state against the real coord_dev_server and
// libmesh_core.so, with a daemon that answers by command, in this test's own network
// namespace. The browser is played by an opener that fills in the dev server's sign-in
// page with curl and hands the corvane:// link it is sent to to the deep-link handler,
// as the desktop would.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QUrlQuery>

#include "auth/identity_vault.h"
#include "auth/oidc_deep_link.h"
#include "coord_fixture.h"
#include "core/app_state.h"
#include "core/session.h"
#include "fake_daemon.h"
#include "i18n/tr.h"
#include "links/deep_link_handler.h"
#include "root/app_services.h"

namespace {

using Json = nlohmann::ordered_json;
using vq::app::MacosAppState;
using vq::app::OidcDeepLink;
using vq::app::RegistrationState;
using vq::test::AppDirFixture;
using vq::test::CommandDaemon;
using vq::test::qtRun;
using vq::test::qtWaitFor;
using vq::test::readFileBytes;
using namespace std::chrono_literals;

// The browser: the sign-in page's form sent with `email`, the redirect's link handed
// on. Held, it only records what it was asked to open.
class BrowserOpener : public vq::app::UrlOpener {
  public:
    explicit BrowserOpener(QString caPath) : ca_(std::move(caPath)) {}
    bool open(const QUrl& url) override {
        opened.append(url);
        if (hold) return true;
        QUrl form = url;
        const QString state = QUrlQuery(url).queryItemValue("app_state");
        form.setQuery(QString());
        auto* curl = new QProcess;
        QObject::connect(curl, &QProcess::finished, curl, [this, curl] {
            const QUrl link(QString::fromUtf8(curl->readAllStandardOutput()));
            curl->deleteLater();
            if (beforeLink) beforeLink(link);
            links.onUri(link);
        });
        curl->start("curl",
                    {"-sS", "-o", "/dev/null", "-w", "%{redirect_url}", "--cacert", ca_, "--data",
                     "app_state=" + state + "&email=" + email, form.toString(QUrl::FullyEncoded)});
        return true;
    }
    QString email = "me%40x.test";
    bool hold = false;
    std::function<void(const QUrl&)> beforeLink;
    QList<QUrl> opened;
    // Where the desktop delivers the link.
    vq::app::DeepLinkHandler links;

  private:
    QString ca_;
};

class SignInFlow : public AppDirFixture {
  protected:
    void SetUp() override {
        AppDirFixture::SetUp();
        stop();
        start({"--require-token"});
        vq::setCurrentLang(vq::AppLang::en);
        OidcDeepLink::resetForTest();
        daemon = std::make_unique<CommandDaemon>();
        browser = std::make_shared<BrowserOpener>(data + "/ca.pem");
        vq::app::AppServices::Options o;
        o.time = &time;
        o.state.urlOpener = browser;
        o.state.tickInterval = 1h;
        services = std::make_unique<vq::app::AppServices>(o);
        state = &services->state();
        services->native().setLogFile(appDir + "/dax_log.txt");
    }
    void TearDown() override {
        if (services) qtRun(state->settle());
        services.reset();
        daemon.reset();
        OidcDeepLink::resetForTest();
        AppDirFixture::TearDown();
    }
    // How a sign-in ended: "ok", "cancelled" or the failure's text.
    QString signIn(const QString& provider) {
        QString outcome;
        auto run = [](MacosAppState& s, QString p, QString& out) -> QCoro::Task<> {
            try {
                co_await s.socialLogin(p);
                out = "ok";
            } catch (const vq::app::OidcLoginCancelled&) {
                out = "cancelled";
            } catch (const std::exception& e) {
                out = QString::fromUtf8(e.what());
            }
        };
        auto task = run(*state, provider, outcome);
        EXPECT_TRUE(qtWaitFor([&] { return !outcome.isEmpty(); }, 60000));
        qtRun(state->settle());
        return outcome;
    }
    QByteArray file(const QString& name) { return readFileBytes(appDir + "/" + name); }

    std::unique_ptr<CommandDaemon> daemon;
    std::shared_ptr<BrowserOpener> browser;
    std::unique_ptr<vq::app::AppServices> services;
    MacosAppState* state = nullptr;
};

TEST_F(SignInFlow, UnlistedProviderFailsWithoutABrowser) {
    EXPECT_EQ(signIn("apple"), "social login is not available for apple");
    EXPECT_TRUE(browser->opened.isEmpty());
    EXPECT_EQ(state->registration().registrationState, RegistrationState::error);
    EXPECT_EQ(state->registration().errorMessage.value_or(""),
              "social login is not available for apple");
    EXPECT_FALSE(state->login().loginStatus);
    EXPECT_FALSE(state->login().loggedIn);
}

// The link's code is traded for a session token, which the session keeps and every
// later request carries; the server would refuse the device list without it.
TEST_F(SignInFlow, TheCodeBecomesTheSessionToken) {
    QStringList statuses;
    QObject::connect(state, &MacosAppState::changed, [&] {
        if (state->login().loginStatus &&
            (statuses.isEmpty() || statuses.last() != *state->login().loginStatus))
            statuses << *state->login().loginStatus;
    });
    ASSERT_EQ(signIn("google"), "ok");
    ASSERT_EQ(browser->opened.size(), 1);
    EXPECT_EQ(browser->opened[0].path(), "/v1/auth/oidc/start/google");
    EXPECT_EQ(statuses,
              (QStringList{"Sign in in your browser…", "Signing in…", "Registering this device…"}));
    EXPECT_EQ(state->registration().registrationState, RegistrationState::registered);
    EXPECT_TRUE(state->login().loggedIn);
    EXPECT_EQ(state->registration().email.value_or(""), "me@x.test");
    ASSERT_TRUE(state->registration().vid && state->registration().accountId);

    const auto session = vq::app::loadSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->sessionToken.size(), 64);
    EXPECT_EQ(session->accountId, *state->registration().accountId);
    EXPECT_EQ(session->role, "owner");
    EXPECT_EQ(session->email.value_or(""), "me@x.test");
    EXPECT_EQ(file("vq_registration.json"), QString(R"({"virtual_id":%1,"account_id":%2})")
                                                .arg(*state->registration().vid)
                                                .arg(*state->registration().accountId)
                                                .toUtf8());

    ASSERT_TRUE(qtRun(state->syncPeersNow()));
    qtRun(state->settle());
    EXPECT_TRUE(state->devices().selfDevice);  // the device list came, fetched with the token
    const auto log = requests();
    bool exchanged = false, bearer = false;
    for (const auto& r : log) {
        if (r["target"] == "/v1/auth/oidc/exchange") exchanged = true;
        if (QString::fromStdString(r["target"].get<std::string>()).startsWith("/v1/devices?"))
            bearer = r["authorization"] == "Bearer " + session->sessionToken.toStdString();
    }
    EXPECT_TRUE(exchanged);
    EXPECT_TRUE(bearer);
    EXPECT_EQ(daemon->count("start_tunnel"), 1);

    // Signing out forgets the token too.
    state->endSession();
    EXPECT_FALSE(vq::app::loadSession());
    EXPECT_FALSE(state->login().loggedIn);
    ASSERT_TRUE(qtRun(state->syncPeersNow()));
    qtRun(state->settle());
    EXPECT_EQ(requests().last()["authorization"], "");
}

TEST_F(SignInFlow, ACodeTheServerRefusesFailsTheSignIn) {
    // Someone else traded the code first.
    browser->beforeLink = [this](const QUrl& link) {
        admin("POST", "/v1/auth/oidc/exchange",
              {{"code", QUrlQuery(link).queryItemValue("code").toStdString()}});
    };
    EXPECT_EQ(signIn("google"),
              "the sign-in could not be completed (the login server did not accept its code)");
    EXPECT_FALSE(vq::app::loadSession());
    EXPECT_FALSE(state->login().loggedIn);
}

// A link without a code (a server that gives none) keeps the empty token.
TEST_F(SignInFlow, WithoutACodeTheTokenStaysEmpty) {
    const int64_t acc = account("plain@x.test");
    vq::app::OidcDoneResult r{acc, 7, "plain@x.test", {}};
    QString outcome;
    auto run = [&]() -> QCoro::Task<> {
        auto socialLoginTask = state->socialLogin(QString(), r);
        co_await std::move(socialLoginTask);
        outcome = "ok";
    };
    auto task = run();
    ASSERT_TRUE(qtWaitFor([&] { return !outcome.isEmpty(); }, 60000));
    qtRun(state->settle());
    const auto session = vq::app::loadSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->sessionToken, "");
    EXPECT_EQ(session->userId, 7);
    EXPECT_TRUE(browser->opened.isEmpty());
}

TEST_F(SignInFlow, CancelWhileTheBrowserIsOpen) {
    browser->hold = true;
    QString outcome;
    auto run = [&]() -> QCoro::Task<> {
        try {
            auto socialLoginTask = state->socialLogin("github");
            co_await std::move(socialLoginTask);
        } catch (const vq::app::OidcLoginCancelled&) {
            outcome = "cancelled";
        }
    };
    auto task = run();
    ASSERT_TRUE(qtWaitFor([&] { return !browser->opened.isEmpty(); }));
    EXPECT_EQ(state->registration().registrationState, RegistrationState::registering);
    state->cancelLogin();
    ASSERT_TRUE(qtWaitFor([&] { return !outcome.isEmpty(); }));
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_EQ(state->registration().registrationState, RegistrationState::idle);
    EXPECT_FALSE(state->registration().errorMessage);
    EXPECT_FALSE(state->login().loginStatus);
    EXPECT_FALSE(QFile::exists(appDir + "/oidc_pending.json"));
}

// Another account on this computer: the old identity goes into its vault (whichever of
// its files exist), the new account's comes back from its own when it had one.
TEST_F(SignInFlow, SwitchingAccountsArchivesAndRestoresIdentities) {
    ASSERT_EQ(signIn("google"), "ok");
    const qint64 first = *state->registration().accountId;
    const QByteArray firstKey = file("vq_identity_key.bin");
    ASSERT_FALSE(firstKey.isEmpty());

    browser->email = "other%40x.test";
    ASSERT_EQ(signIn("google"), "ok");
    const qint64 second = *state->registration().accountId;
    ASSERT_NE(first, second);
    const vq::app::IdentityVault vault(appDir);
    EXPECT_TRUE(vault.hasArchive(first));
    EXPECT_EQ(readFileBytes(vault.vaultDir(first) + "/vq_identity_key.bin"), firstKey);
    EXPECT_NE(file("vq_identity_key.bin"), firstKey);  // a new identity for the new account
    EXPECT_EQ(daemon->count("set_vpn_consume"), 1);
    EXPECT_EQ(daemon->count("set_exit_gateway"), 1);

    // The second account's key is lost before the switch back: its registration file is
    // still archived.
    QFile::remove(appDir + "/vq_identity_key.bin");
    browser->email = "me%40x.test";
    ASSERT_EQ(signIn("google"), "ok");
    EXPECT_EQ(*state->registration().accountId, first);
    EXPECT_EQ(file("vq_identity_key.bin"), firstKey);
    EXPECT_TRUE(QFile::exists(vault.vaultDir(second) + "/vq_registration.json"));
    EXPECT_FALSE(vault.hasArchive(second));
}

}  // namespace
