#include <gtest/gtest.h>

#include <QStackedWidget>

#include <qcoro/qcorosignal.h>

#include "auth/login_texts.h"
#include "auth/oidc_deep_link.h"
#include "i18n/tr.h"
#include "qt_gate.h"
#include "shell/login_screen.h"
#include "ui/shot.h"
#include "ui/vq_ui_kit.h"

using namespace vq;
using namespace vq::app;

namespace {

// Stands in for the sign-in: fails for providers the server does not list, else waits
// for the browser until told how it ended.
class FakeSignIn {
  public:
    QCoro::Task<> run(QString provider) {
        QStringList listed{"google", "github"};
        if (!listed.contains(provider))
            throw std::runtime_error(
                ("social login is not available for " + provider).toStdString());
        ++browsersOpened;
        ++waiting;
        const QString outcome = co_await browser.next();
        --waiting;
        if (outcome == u"cancelled") throw OidcLoginCancelled();
    }
    // How the browser's sign-in ended: "cancelled" or "done".
    void end(const QString& outcome) { browser.open(outcome); }
    int browsersOpened = 0;
    // Sign-ins still waiting for the browser: the gate wakes them through the event loop.
    int waiting = 0;
    vq::test::Gate browser;
};

class LoginScreenTest : public ::testing::Test {
  protected:
    void SetUp() override { setCurrentLang(AppLang::en); }
    // A sign-in the test ended wakes on the next turn of the event loop; left asleep, it
    // would never run again and its coroutines would stay allocated.
    void TearDown() override {
        EXPECT_TRUE(waitFor([&] { return fake.waiting == 0; }));
    }
    FakeSignIn fake;
    LoginScreen screen{[this](QString p) { return fake.run(p); },
                       [this] { fake.end("cancelled"); }};
};

TEST_F(LoginScreenTest, UnlistedProviderFailsWithoutABrowser) {
    screen.start("apple");
    ASSERT_TRUE(waitFor([&] { return !screen.busy(); }));
    EXPECT_EQ(fake.browsersOpened, 0);
    EXPECT_EQ(screen.error(),
              "Social login failed: Exception: social login is not available for apple");
}

TEST_F(LoginScreenTest, CancelWhileWaitingShowsNoError) {
    screen.start("google");
    EXPECT_TRUE(screen.busy());
    EXPECT_EQ(fake.browsersOpened, 1);
    auto* cancel = screen.findChild<LoginWaiting*>()->findChild<QAbstractButton*>();
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    ASSERT_TRUE(waitFor([&] { return !screen.busy(); }));
    EXPECT_TRUE(screen.error().isEmpty());
}

TEST_F(LoginScreenTest, SuccessSignalsSignedIn) {
    bool signedIn = false;
    QObject::connect(&screen, &LoginScreen::signedIn, [&] { signedIn = true; });
    screen.start("github");
    fake.end("done");
    ASSERT_TRUE(waitFor([&] { return signedIn; }));
    EXPECT_FALSE(screen.busy());
}

// A page built while another page's sign-in runs waits with it and shows how it ends.
TEST_F(LoginScreenTest, AdoptedSignInWaitsAndShowsItsEnd) {
    struct Case {
        const char* failure;
        bool cancel;
        const char* error;
    };
    const Case cases[] = {
        {"", false, ""},
        {"device enrollment failed", false,
         "Social login failed: Exception: device enrollment failed"},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        bool cancelled = false;
        LoginScreen page([this](QString p) { return fake.run(p); }, [&] { cancelled = true; });
        page.adoptSignIn();
        EXPECT_TRUE(page.busy());
        page.start("google");  // the buttons are hidden; a stray press starts nothing
        EXPECT_EQ(fake.browsersOpened, 0);
        if (c.cancel) {
            page.findChild<LoginWaiting*>()->findChild<QAbstractButton*>()->click();
            EXPECT_TRUE(cancelled);
        }
        page.adoptedSignInEnded(QString::fromUtf8(c.failure));
        EXPECT_FALSE(page.busy());
        EXPECT_EQ(page.error(), QString::fromUtf8(c.error));
    }
    // Without an adopted sign-in the page's own run is left alone.
    screen.start("google");
    screen.adoptedSignInEnded("x");
    EXPECT_TRUE(screen.busy());
    EXPECT_TRUE(screen.error().isEmpty());
    fake.end("cancelled");
}

TEST_F(LoginScreenTest, Screenshots) {
    for (const auto& [lang, suffix] :
         {std::pair{AppLang::en, "en"}, std::pair{AppLang::ko, "ko"}}) {
        setCurrentLang(lang);
        FakeSignIn f;
        LoginScreen page([&f](QString p) { return f.run(p); }, [&f] { f.end("cancelled"); });
        page.start("microsoft");  // not listed: the page shows the failure under the buttons
        waitFor([&] { return !page.busy(); });
        EXPECT_FALSE(shot(&page, QStringLiteral("login-%1").arg(suffix), QSize(520, 480)).isNull());
        page.start("google");
        EXPECT_FALSE(
            shot(&page, QStringLiteral("login-waiting-%1").arg(suffix), QSize(520, 480)).isNull());
        f.end("cancelled");
        waitFor([&] { return !page.busy(); });
        // A page built during a sign-in another page started: the waiting view with its status.
        LoginScreen adopted([&f](QString p) { return f.run(p); }, [] {});
        adopted.adoptSignIn();
        adopted.setStatus(vq::tr(login_texts::kRegisteringDevice));
        EXPECT_FALSE(shot(&adopted, QStringLiteral("login-adopted-%1").arg(suffix), QSize(520, 480))
                         .isNull());
    }
}

}  // namespace
