#include <gtest/gtest.h>

#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>

#include "i18n/tr.h"
#include "links/deep_link_handler.h"
#include "links/link_texts.h"
#include "shell/link_prompts.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "ui/vq_dialog.h"

using namespace vq;
using namespace vq::app;

namespace {

TEST(ExtractJoinToken, LinkForms) {
    const struct {
        const char* link;
        std::optional<QString> token;
    } cases[] = {
        {"corvane://join/ABC", QStringLiteral("ABC")},
        {"corvane://join?t=XYZ", QStringLiteral("XYZ")},
        {"corvane://join#F", QStringLiteral("F")},
        {"corvane://join", std::nullopt},
        {"corvane://join/", std::nullopt},
        {"corvane://join/ABC/join", QStringLiteral("ABC")},
        {"corvane://anything/x/Y%20Z", QStringLiteral("Y Z")},
        {"corvane://join?t=", std::nullopt},
        {"https://corvane.com/join/ABC", QStringLiteral("ABC")},
        {"http://www.corvane.com/join?t=Q", QStringLiteral("Q")},
        {"https://corvane.com/join", std::nullopt},
        {"https://corvane.com/joinx/ABC", std::nullopt},
        {"https://corvane.com/rooms/ABC", std::nullopt},
        {"https://evil.com/join/ABC", std::nullopt},
        {"https://notcorvane.com/join/ABC", std::nullopt},
        {"https://corvane.com.evil.com/join/ABC", std::nullopt},
        {"ftp://corvane.com/join/ABC", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(extractJoinToken(QUrl(QString::fromUtf8(c.link))), c.token);
    }
}

// The coordination server's own join links: its origin + "/join/" + key, nothing else
// on another port, scheme or host.
TEST(ExtractJoinToken, LinksOfTheCoordinationOrigin) {
    qputenv("CORVANE_COORD_URL", "https://127.0.0.1:8443");
    const struct {
        const char* link;
        std::optional<QString> token;
    } cases[] = {
        {"https://127.0.0.1:8443/join/48151623", QStringLiteral("48151623")},
        {"https://127.0.0.1:8443/rooms/48151623", std::nullopt},
        {"https://127.0.0.1:9443/join/48151623", std::nullopt},
        {"http://127.0.0.1:8443/join/48151623", std::nullopt},
        {"https://127.0.0.2:8443/join/48151623", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(extractJoinToken(QUrl(QString::fromUtf8(c.link))), c.token);
    }
    qunsetenv("CORVANE_COORD_URL");
}

class FakeInvites : public InviteService {
  public:
    QCoro::Task<QString> redeemInvite(QString token) override {
        tokens << token;
        co_return title;
    }
    std::optional<QString> takeJoinMemberWarning() override {
        return std::exchange(warning, std::nullopt);
    }
    QStringList tokens;
    QString title;
    std::optional<QString> warning;
};

class DeepLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        qputenv("CORVANE_APP_DIR", dir.path().toUtf8());
        setCurrentLang(AppLang::en);
        OidcDeepLink::resetForTest();
        window.resize(560, 420);
        host = SnackHost::install(&window);
        QObject::connect(host, &SnackHost::toastShown, [this](const QString& t) { toasts << t; });
        DeepLinkHandler::Hooks hooks{.signedIn = [this] { return signedIn; },
                                     .showRooms = [this] { ++roomsShown; }};
        addLinkPrompts(hooks, [this]() -> QWidget* { return &window; });
        handler().setHooks(std::move(hooks));
        shot(&window, QString());
    }
    void TearDown() override { qunsetenv("CORVANE_APP_DIR"); }
    DeepLinkHandler& handler() { return links; }
    VqDialog* dialog() {
        VqDialog* found = nullptr;
        waitFor([&] {
            found = window.findChild<VqDialog*>();
            return found && found->isVisible();
        });
        return found;
    }
    void answer(const Texts& button) {
        VqDialog* d = dialog();
        ASSERT_NE(d, nullptr);
        for (QWidget* w : d->actions())
            if (auto* b = qobject_cast<QPushButton*>(w); b && b->text() == tr(button)) b->click();
    }
    bool toasted(const QString& text) {
        // A toast waits for the one before it (4 s each).
        return waitFor([&] { return toasts.contains(text); }, 20000);
    }

    QTemporaryDir dir;
    QMainWindow window;
    SnackHost* host = nullptr;
    QStringList toasts;
    bool signedIn = true;
    int roomsShown = 0;
    DeepLinkHandler links;
};

TEST_F(DeepLinkTest, RefusedConsentDropsTheToken) {
    handler().onUri(QUrl("corvane://join/ABC"));
    EXPECT_FALSE(handler().pendingToken());
    answer(link_texts::kCancel);
    EXPECT_TRUE(toasted("Invite cancelled"));
    EXPECT_FALSE(handler().pendingToken());
}

TEST_F(DeepLinkTest, AcceptedInviteJoinsThroughTheService) {
    auto invites = std::make_shared<FakeInvites>();
    handler().setInviteService(invites);
    const struct {
        QString title;
        std::optional<QString> warning;
        QString toast;
        AppLang lang;
    } cases[] = {
        {"Team", std::nullopt, "Joined \"Team\"", AppLang::en},
        {"", std::nullopt, "已加入「房間」", AppLang::zhHant},
        {"Team", QStringLiteral("2 members could not be added"), "2 members could not be added",
         AppLang::en},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toast.toStdString());
        setCurrentLang(c.lang);
        invites->title = c.title;
        invites->warning = c.warning;
        const int shown = roomsShown;
        handler().onUri(QUrl("corvane://join/T1"));
        answer(link_texts::kAccept);
        EXPECT_TRUE(toasted(c.toast));
        EXPECT_EQ(roomsShown, shown + 1);
        toasts.clear();
    }
    EXPECT_EQ(invites->tokens.size(), 3);
}

TEST_F(DeepLinkTest, WithoutTheRoomServiceTheJoinFailsIntoTheRedToast) {
    handler().onUri(QUrl("https://corvane.com/join/ABC"));
    answer(link_texts::kAccept);
    EXPECT_TRUE(toasted("Failed to join invite: Room invites are not available in this build"));
    EXPECT_FALSE(handler().pendingToken());
}

TEST_F(DeepLinkTest, AnInviteBeforeSignInWaitsForTheHomePage) {
    signedIn = false;
    handler().onUri(QUrl("corvane://join/EARLY"));
    handler().onUri(QUrl("corvane://join/LATER"));
    EXPECT_EQ(handler().pendingToken(), QStringLiteral("LATER"));
    EXPECT_EQ(window.findChild<VqDialog*>(), nullptr);
    signedIn = true;
    handler().tryRedeem();
    answer(link_texts::kCancel);
    EXPECT_TRUE(toasted("Invite cancelled"));
    EXPECT_FALSE(handler().pendingToken());
}

TEST_F(DeepLinkTest, ASignInCompletionIsNeverAnInvite) {
    OidcDeepLink::begin(QStringLiteral("https://127.0.0.1:1/login"), QStringLiteral("google"));
    handler().onUri(QUrl("corvane://oauth/done?app_state=wrong&account_id=1&user_id=2"));
    EXPECT_FALSE(handler().pendingToken());
    EXPECT_EQ(window.findChild<VqDialog*>(), nullptr);
}

TEST_F(DeepLinkTest, ConsentDialogScreenshots) {
    // Each language on a window of its own, so that no toast of the other shows.
    for (const auto& [l, name] : {std::pair{AppLang::en, "invite-consent-en"},
                                  std::pair{AppLang::ko, "invite-consent-ko"}}) {
        QMainWindow own;
        own.resize(560, 420);
        SnackHost::install(&own);
        DeepLinkHandler::Hooks hooks{.signedIn = [] { return true; }};
        addLinkPrompts(hooks, [&own]() -> QWidget* { return &own; });
        handler().setHooks(std::move(hooks));
        setCurrentLang(l);
        handler().onUri(QUrl("corvane://join/SHOT"));
        VqDialog* d = nullptr;
        ASSERT_TRUE(waitFor([&] { return (d = own.findChild<VqDialog*>()) && d->isVisible(); }));
        EXPECT_FALSE(shot(&own, QString::fromLatin1(name)).isNull());
        d->reject();
        waitFor([&] { return own.findChild<VqDialog*>() == nullptr; });
    }
}

}  // namespace
