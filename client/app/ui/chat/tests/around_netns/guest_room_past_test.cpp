// A room of another account's host as its member's app shows it once that host removed
// the member, or serves the room no more, and the app started again: what the member saw
// of the room is still on screen, with the room's people and bots as they were, under the
// banner that says why nothing new comes. The host and the member are real chat services,
// the host with its room host server, in the test's own namespace: both overlay addresses
// sit on loopback, and the member's calls to the host leave from the member's own, as
// over the tunnel.

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <functional>

#include "chat/chat_service.h"
#include "chat_test_fakes.h"
#include "i18n/tr.h"
#include "netns.h"
#include "overlay_on_lo.h"
#include "qt_testutil.h"
#include "room_host/chat_host_server.h"
#include "ui/chat/around_sections.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/room_panel/room_panel.h"
#include "ui/chat/room_panel/service_panel_backend.h"
#include "ui/chat/service_pane_backend.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace vq::chat::guest_room_past {
namespace {

using vq::test::qtRun;
using vq::test::qtWaitFor;

constexpr qint64 kMember = 9;  // me@example.test's device, account 42
constexpr qint64 kHost = 20;   // host@example.test's device "mac-h", account 50
const QString kMe = QStringLiteral("me@example.test");
const QString kOwner = QStringLiteral("host@example.test");
// Two rooms of the host, alike: one that will remove the member, one it will delete.
const QString kRemoves = QStringLiteral("1741359000000_rmvd");
const QString kDeletes = QStringLiteral("1741359000000_gone");

class MemberCore final : public PaneAppCore {
  public:
    std::optional<qint64> accountId() const override { return 42; }
    std::optional<qint64> vid() const override { return kMember; }
    QString meshAddress() const override { return app::ulaForVid(kMember); }
    QString email() const override { return kMe; }
    void log(const QString&) override {}
};

// Every label's text in the window, one per line.
QString labelsIn(QWidget* window) {
    QStringList out;
    for (const QLabel* l : window->findChildren<QLabel*>())
        if (l->isVisibleTo(window) && !l->text().isEmpty()) out << l->text();
    return out.join(u'\n');
}

class GuestRoomPast : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(vq::test::overlayOnLoopback({kMember, kHost}));
        // On loopback a connection to the host would come from the host's own address:
        // the member's leave from the member's, as over the tunnel.
        const QString h = app::ulaForVid(kHost);
        QProcess::execute("ip", {"-6", "route", "del", "local", h, "table", "local"});
        ASSERT_EQ(QProcess::execute("ip", {"-6", "route", "replace", "local", h, "dev", "lo",
                                           "table", "local", "src", app::ulaForVid(kMember)}),
                  0);
    }
    static void TearDownTestSuite() { vq::test::name_tunnel_interfaces(""); }

    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        setCurrentLang(AppLang::en);
        // The host holds the room; the member's account is in it by the grant the host
        // gave the member's device.
        hostCore.vidValue = kHost;
        hostCore.accountValue = 50;
        hostCore.emailValue = kOwner;
        hostCore.own = vq::test::listedDevice(kHost, std::nullopt);
        hostCore.own->shares = {vq::test::shareGrantTo(kMember, 16, 42, kMe)};
        hostCore.others = {vq::test::listedDevice(kMember, 42)};
        host = std::make_unique<app::ChatService>(hostTime,
                                                  app::ChatService::Options{tmp.path() + "/h"});
        host->wire(&hostCore, &starter, nullptr, &hostAi);
        ASSERT_TRUE(qtRun(host->bindAccount(50)));
        ASSERT_TRUE(qtRun(host->ensureServerForOverlay({})));
        ASSERT_TRUE(host->servingAddrs().contains(app::ulaForVid(kHost)));
        for (const QString& id : {kRemoves, kDeletes}) {
            app::ChatThread room(id, QStringLiteral("Plans"), 1'741'359'000, {});
            room.isRoom = true;
            room.onboarded = true;
            room.members = {kOwner, kMe};
            room.bots = {
                app::RoomBot{kHost, kOwner, QStringLiteral("mac-h"), QStringLiteral("mine")}};
            app::ChatMessage asked(app::ChatRole::user, QStringLiteral("Who brings the slides?"),
                                   1'741'358'000);
            asked.sender = kOwner;
            app::ChatMessage mine(app::ChatRole::user, QStringLiteral("I do, and the demo build."),
                                  1'741'358'100);
            mine.sender = kMe;
            app::ChatMessage answer(app::ChatRole::assistant,
                                    QStringLiteral("Noted: slides and demo build from me@."),
                                    1'741'358'200);
            answer.botLabel = QStringLiteral("host(mac-h)");
            room.messages = {asked, mine, answer};
            ASSERT_EQ(qtRun(host->importThread(room.toJson())), std::optional<bool>(true));
        }

        memberCore.vidValue = kMember;
        memberCore.accountValue = 42;
        memberCore.emailValue = kMe;
        memberCore.others = {vq::test::namedDevice(kHost, QStringLiteral("mac-h"), 50)};
        startMember();
        for (const QString& id : {kRemoves, kDeletes}) {
            app::GuestRoomBinding b;
            b.roomId = id;
            b.hostVid = kHost;
            b.hostName = QStringLiteral("mac-h");
            b.title = QStringLiteral("Plans");
            b.hostAccount = 50;
            ASSERT_TRUE(qtRun(member->addGuestBinding(b)));
        }
    }
    void TearDown() override {
        if (member) {
            EXPECT_TRUE(member->shutDown(app::TaskScope::kDrainLimit));
        }
        member.reset();
        hostCore.vidValue.reset();
        qtRun(host->ensureServerForOverlay({}));
        EXPECT_TRUE(host->shutDown(app::TaskScope::kDrainLimit));
        host.reset();
        setCurrentLang(AppLang::en);
    }

    // The member's app, started (again) on its folder.
    void startMember() {
        if (member) {
            ASSERT_TRUE(member->shutDown(app::TaskScope::kDrainLimit));
        }
        member = std::make_unique<app::ChatService>(memberTime,
                                                    app::ChatService::Options{tmp.path() + "/m"});
        member->wire(&memberCore, nullptr, nullptr, &memberAi);
        ASSERT_TRUE(qtRun(member->bindAccount(42)));
    }
    void open(const QString& id) {
        auto select = [](app::ChatService* s, QString id) -> QCoro::Task<> {
            auto selecting = s->selectThread(std::move(id));
            co_await std::move(selecting);
        };
        ASSERT_TRUE(qtRun(select(member.get(), id)));
    }
    app::ThreadPtr seen(const QString& id) const { return member->findThread(id); }
    qsizetype seenCount(const QString& id) const {
        const app::ThreadPtr t = seen(id);
        return t ? t->messages.size() : 0;
    }

    QTemporaryDir tmp;
    vq::test::EnvGuard appDir{"CORVANE_APP_DIR", tmp.path().toUtf8() + "/appdir"};
    vq::test::TestHome testHome{tmp.path() + "/home"};
    app::ManualAppTime hostTime{1'741'359'600'000};
    app::ManualAppTime memberTime{1'741'359'600'000};
    vq::test::FakeChatCore hostCore, memberCore;
    vq::test::RecordingAi hostAi, memberAi;
    app::ChatHostStarter starter;
    std::unique_ptr<app::ChatService> host, member;
};

// The room as the member saw it, then what its host did, the member's poll, and the app
// started again: the past still shows, whichever way the host stopped serving it.
TEST_F(GuestRoomPast, ARoomItsHostNoLongerServesKeepsWhatTheMemberSawAcrossARestart) {
    for (const QString& id : {kRemoves, kDeletes}) {
        open(id);
        ASSERT_TRUE(qtWaitFor([&] { return seenCount(id) == 3; }));
        ASSERT_TRUE(qtWaitFor(
            [&] { return QFile::exists(tmp.path() + "/m/chat/42/replicas/" + id + ".json"); }));
    }

    struct Case {
        QString room;
        std::function<void()> onTheHost;
        bool removed;
        const char* banner;  // the banner's title
        const char* counts;  // the room panel's people and bots
        const char* picture;
    };
    const Case cases[] = {
        {kRemoves,
         [&] {
             ASSERT_EQ(qtRun(host->removeRoomMember(kRemoves, kMe)), std::optional<bool>(true));
         },
         true, "You were removed from this room", "People — · Bots —", "guest-room-past-removed"},
        {kDeletes, [&] { ASSERT_TRUE(qtRun(host->deleteThread(kDeletes))); }, false,
         "\"mac-h\" no longer serves this room", "People 2 · Bots 1", "guest-room-past-not-served"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        const QString id = c.room;
        c.onTheHost();
        ASSERT_TRUE(qtRun(member->guests().refresh()));
        ASSERT_TRUE(seen(id)->guestPollFlag);
        EXPECT_EQ(seen(id)->guestRemoved, c.removed);

        startMember();
        // The first poll after the start runs by itself; it marks the room again.
        ASSERT_TRUE(qtWaitFor([&] { return seen(id) && seen(id)->guestPollFlag; }));
        open(id);
        ASSERT_TRUE(qtWaitFor([&] { return seenCount(id) == 3; }));
        const app::ThreadPtr t = seen(id);
        EXPECT_EQ(t->messages[0].text, QStringLiteral("Who brings the slides?"));
        EXPECT_EQ(t->messages[1].sender, kMe);
        EXPECT_EQ(t->messages[2].text, QStringLiteral("Noted: slides and demo build from me@."));
        EXPECT_EQ(t->members, (QStringList{kOwner, kMe}));
        ASSERT_EQ(t->bots.size(), 1);
        EXPECT_EQ(t->bots[0].device, QStringLiteral("mac-h"));
        // The marks the poll set stay with the copy that filled the screen.
        EXPECT_TRUE(t->guestPollFlag);
        EXPECT_EQ(t->guestRemoved, c.removed);
        EXPECT_EQ(t->guestHostVid, kHost);

        // As the user meets it: the room panel over the pane with its banners.
        MemberCore paneCore;
        app::rooms::GuideActions guides;
        auto paneBackend = std::make_shared<ServicePaneBackend>(*member, paneCore, guides);
        panel::ServicePanelBackend panelBackend(*member, nullptr);
        auto builders = std::make_shared<PaneBuilders>();
        addAroundChat(*builders, *member, {});
        auto window = std::make_unique<QWidget>();
        auto* col = new QVBoxLayout(window.get());
        col->setContentsMargins(0, 0, 0, 0);
        SnackHost::install(window.get());
        auto* section = new panel::XiltalkSection(panelBackend, memberTime, true);
        section->setPane(new ChatPane(paneBackend, memberTime, builders));
        col->addWidget(section);
        window->resize(900, 640);
        window->show();
        EXPECT_TRUE(vq::waitFor([&] {
            const QString labels = labelsIn(window.get());
            return labels.contains(QString::fromUtf8(c.banner)) &&
                   labels.contains(QString::fromUtf8(c.counts));
        })) << labelsIn(window.get()).toStdString();
        shot(window.get(), QString::fromUtf8(c.picture));
        window.reset();
        paneBackend.reset();
    }
}

}  // namespace
}  // namespace vq::chat::guest_room_past
