// Joining a room by code through the home shell's backend: the joining device's chat
// room service redeems the code (the coordination server is a stand-in), finds the host
// of the other account and joins its room over a real room host server. The host lives in
// a namespace of its own behind a veth pair, so it sees the joining device by its own
// overlay address.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/tests/chat_test_fakes.h"
#include "chat/wire_marker.h"
#include "coord_fixture.h"
#include "core/app_state.h"
#include "netns.h"
#include "room_host/chat_host_server.h"
#include "root/app_services.h"
#include "ui/chat/banners/service_banners.h"
#include "ui/home/app_home_backend.h"
#include "util/overlay_address.h"
#include "veth_peer.h"

namespace home_join_test {
namespace {

using namespace std::chrono_literals;
using namespace vq::app;
using vq::home::AppHomeBackend;
using vq::test::namedDevice;
using vq::test::qtRun;
using vq::test::qtWaitFor;

constexpr qint64 kHost = 5;         // owner@example.test's device, account 42
constexpr qint64 kJoiner = 66053;   // bob@x.io's device, account 7
constexpr qint64 kNowhere = 66070;  // a host no route leads to

// The joining device's clock: the pauses between host searches and join attempts end on
// the next turn of the event loop (each kept); every other timer, a call's time limit
// among them, runs on the real clock.
class ShortPauses final : public AppTime {
  public:
    qint64 nowMs() const override { return system().nowMs() + skewMs; }
    qint64 monotonicMs() const override { return system().monotonicMs(); }
    std::unique_ptr<AppTimer> after(qint64 ms, QObject* context,
                                    std::function<void()> fn) override {
        const bool pause = ms == 400 || ms == 800 || ms == 1500 || ms == 2000;
        if (pause) pauses.append(ms);
        return system().after(pause ? 0 : ms, context, std::move(fn));
    }
    std::unique_ptr<AppTimer> every(qint64 ms, QObject* context,
                                    std::function<void()> fn) override {
        return system().every(ms, context, std::move(fn));
    }
    QList<qint64> pauses;
    qint64 skewMs = 0;  // the wall clock moved on: a back-off's end comes at once
};

// The coordination server as the joining device sees it: the code names the room and
// its host, whose device the list shows as shared from a room.
class StandInCoord final : public InviteCoordinator {
  public:
    RoomRedeem redeem;
    QList<coordinator::RemoteDevice> devices;
    QCoro::Task<std::optional<IssuedInviteCode>> issueRoomInviteCode(qint64, qint64,
                                                                     QString) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteCode(QString code, qint64) override {
        if (code != u"48151623") co_return std::nullopt;
        co_return RoomRedeem(redeem);
    }
    QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteToken(qint64, QString) override {
        co_return std::nullopt;
    }
    QCoro::Task<bool> revokeRoomInviteCode(QString, qint64) override { co_return true; }
    QCoro::Task<QList<coordinator::RemoteDevice>> fetchDevices(qint64) override {
        co_return QList<coordinator::RemoteDevice>(devices);
    }
    QCoro::Task<> syncPeersNow() override { co_return; }
    QString joinBase() const override { return QStringLiteral("https://127.0.0.1:8443/join/"); }
};

class HomeJoinTest : public vq::test::AppDirFixture {
  protected:
    static void SetUpTestSuite() {
        // The tunnel here: the joiner's address on lo reaches the host through vhjb.
        vq::test::name_tunnel_interfaces("lo,vhjb");
        std::string why;
        ASSERT_TRUE(hostSide.up({"host", "vhja", "vhjb", ulaForVid(kJoiner).toStdString(),
                                 ulaForVid(kHost).toStdString()},
                                &why))
            << why;
    }
    static void TearDownTestSuite() {
        hostSide.down();
        vq::test::name_tunnel_interfaces("");
    }

    void SetUp() override {
        AppDirFixture::SetUp();
        ASSERT_TRUE(hostDir.isValid());
        ASSERT_TRUE(joinDir.isValid());
        startHost();
        joinCore.vidValue = kJoiner;
        joinCore.accountValue = 7;
        joinCore.emailValue = QStringLiteral("bob@x.io");
        joinCore.hostnameValue = QStringLiteral("bob-pc");
        joiner = std::make_unique<ChatService>(joinTime, ChatService::Options{joinDir.path()});
        joiner->wire(&joinCore, nullptr, nullptr, nullptr);
        joiner->setInviteCoordinator(&coordStandIn);
        ASSERT_TRUE(qtRun(joiner->bindAccount(7)));
        AppServices::Options o;
        o.time = &time;
        o.state.tickInterval = 1h;
        services = std::make_unique<AppServices>(o);
        backend = std::make_shared<AppHomeBackend>(services->state(), *joiner,
                                                   services->guideActions(), links);
    }
    void TearDown() override {
        backend.reset();
        if (joiner) {
            EXPECT_TRUE(joiner->shutDown(20s));
            joiner->setInviteCoordinator(nullptr);
        }
        hostTime.advance(30'000);  // releases the long polls still held
        hostCore.vidValue.reset();
        if (host) {
            qtRun(host->ensureServerForOverlay({}));
            qtRun(host->settle(), 5000);
        }
        if (services) {
            qtRun(services->chat().settle());
            qtRun(services->state().settle());
        }
        services.reset();
        AppDirFixture::TearDown();
    }

    // The host of account 42 with the room "Plans"; bob's account reaches it through a
    // grant of the room to his device's address. Its server listens inside the host's namespace.
    void startHost() {
        coordinator::RemoteDevice self = namedDevice(kHost, QStringLiteral("mac-a"));
        coordinator::DeviceShareGrant reach;
        reach.granteeIpv4 = overlayAddressFor(kJoiner);
        reach.capabilities = 16;
        reach.granteeAccountId = 7;
        reach.granteeEmail = QStringLiteral("bob@x.io");
        self.shares = {reach};
        coordinator::CrossMeshPeer peer;
        peer.virtualId = kJoiner;
        peer.mySourceIpv4 = overlayAddressFor(kJoiner);
        self.crossMeshPeers = {peer};
        hostCore.own = self;
        hostCore.others = {namedDevice(kJoiner, QStringLiteral("bob-pc"), 7)};
        host = std::make_unique<ChatService>(hostTime, ChatService::Options{hostDir.path()});
        host->wire(&hostCore, &starter, nullptr, &ai);
        ASSERT_TRUE(qtRun(host->bindAccount(42)));
        bool started = false;
        ASSERT_TRUE(hostSide.inside([&] { started = qtRun(host->ensureServerForOverlay({})); }));
        ASSERT_TRUE(started);
        ASSERT_TRUE(host->servingAddrs().contains(ulaForVid(kHost)));
        ASSERT_TRUE(qtRun(host->newRoom(QStringLiteral("Plans"))));
        room = host->currentRoom();
        ASSERT_TRUE(room);
        // The grant the coordination server made when bob redeemed the code names the room.
        hostCore.own->shares[0].roomId = room->id;
    }

    // Every report the join dialog would get: "stage" when it starts, "stage+" when it
    // ends (with its detail after a colon), "stage 2/5" for a retry.
    QStringList join(const QString& code, QString* error) {
        QStringList steps;
        auto run = [](std::shared_ptr<AppHomeBackend> b, QString code, QStringList* steps,
                      QString* error, QString* title) -> QCoro::Task<> {
            try {
                auto task = b->redeemInvite(code, [steps](vq::home::JoinStep s) {
                    QString line = joinStageName(JoinStage(int(s.stage)));
                    if (s.retry)
                        line += u' ' + *s.retry;
                    else if (s.done)
                        line += u'+';
                    if (s.detail) line += u':' + *s.detail;
                    steps->append(line);
                });
                *title = co_await std::move(task);
            } catch (const std::exception& e) {
                *error = QString::fromUtf8(e.what());
            }
        };
        joinedTitle.clear();
        EXPECT_TRUE(qtRun(run(backend, code, &steps, error, &joinedTitle)));
        // The room's fetch and this device's bot are reported after the join returned.
        if (error->isEmpty()) {
            EXPECT_TRUE(qtWaitFor([&] { return steps.contains("bot+"); }));
        }
        return steps;
    }

    static inline vq::test::VethPeer hostSide;  // the host's namespace
    QTemporaryDir hostDir, joinDir;
    ManualAppTime hostTime{1'741'359'600'000};
    ShortPauses joinTime;
    vq::test::FakeChatCore hostCore, joinCore;
    vq::test::RecordingAi ai;
    ChatHostStarter starter;
    StandInCoord coordStandIn;
    std::unique_ptr<ChatService> host, joiner;
    std::unique_ptr<AppServices> services;
    vq::app::DeepLinkHandler links;
    std::shared_ptr<AppHomeBackend> backend;
    ThreadPtr room;
    QString joinedTitle;  // what the last join answered
};

TEST_F(HomeJoinTest, ACodeJoinsTheRoomOfAnotherAccountInFiveReportedStages) {
    coordStandIn.redeem = RoomRedeem{kHost, room->id, 42};
    coordStandIn.devices = {namedDevice(kHost, QStringLiteral("mac-a"), 42)};
    coordStandIn.devices[0].sharedCapabilities = 8;
    coordStandIn.devices[0].sharedOrigin = QStringLiteral("room");
    QString error;
    const QStringList steps = join(QStringLiteral("48151623"), &error);
    ASSERT_EQ(error, QString());
    EXPECT_EQ(joinedTitle, QStringLiteral("Plans"));
    const QStringList want = {
        "code",   "code+:The code is valid", "host", "host+:mac-a", "connect", "connect+",
        "thread", "thread+:Plans",           "bot",  "bot+",
    };
    EXPECT_EQ(steps, want) << steps.join(u'|').toStdString() << "\n"
                           << joinCore.lines.join(u'\n').toStdString() << "\nHOST\n"
                           << hostCore.lines.join(u'\n').toStdString();
    EXPECT_FALSE(backend->takeJoinMemberWarning());

    // The room is in the tree as a guest room of the host, and the current one.
    const vq::home::HomeSnapshot s = backend->snapshot();
    EXPECT_EQ(s.currentId, room->id);
    const vq::home::HomeThread* joined = s.find(room->id);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->isRoom);
    EXPECT_TRUE(joined->guest);
    EXPECT_EQ(joined->title, QStringLiteral("Plans"));
    EXPECT_EQ(joined->hostLabel, QStringLiteral("mac-a"));
    // The host made bob a member and this device the room's bot.
    const ThreadPtr there = host->findThread(room->id);
    ASSERT_TRUE(there);
    EXPECT_TRUE(there->members.contains(QStringLiteral("bob@x.io")));
    EXPECT_TRUE(qtWaitFor([&] { return host->findThread(room->id)->hasBot(kJoiner); }));
}

// What the dialog shows when the code or the host fails: the error text, or a join that
// opened the room but left a member warning, handed out once.
TEST_F(HomeJoinTest, FailedJoinsAndTheMemberWarning) {
    struct Case {
        const char* name;
        QString code;
        qint64 hostVid;
        QString error;
        QStringList steps;
        bool warning;
    };
    const QList<Case> cases = {
        {"an unknown code",
         QStringLiteral("11112222"),
         kHost,
         QStringLiteral("Invalid or expired invite. Ask the inviter for a new code."),
         {"code"},
         false},
        {"a host no path leads to",
         QStringLiteral("48151623"),
         kNowhere,
         QString(),
         {"code", "code+:The code is valid", "host", "host+:far-pc", "connect", "connect 1/5",
          "connect 2/5", "connect 3/5", "connect 4/5", "connect+", "thread",
          // The room opens under its placeholder title until the host's list comes.
          QString::fromUtf8("thread+:게스트 방"), "bot", "bot+"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coordStandIn.redeem = RoomRedeem{c.hostVid, QStringLiteral("1741359000000_far"), 42};
        coordStandIn.devices = {namedDevice(c.hostVid, QStringLiteral("far-pc"), 42)};
        coordStandIn.devices[0].sharedCapabilities = 8;
        coordStandIn.devices[0].sharedOrigin = QStringLiteral("room");
        QString error;
        EXPECT_EQ(join(c.code, &error), c.steps);
        EXPECT_EQ(error, c.error) << error.toStdString();
        const std::optional<QString> warning = backend->takeJoinMemberWarning();
        EXPECT_EQ(warning.has_value(), c.warning);
        if (c.warning) {
            EXPECT_EQ(*warning,
                      QStringLiteral("The room opened but you were not added to its member list "
                                     "— ask the room owner to add you."));
        }
        EXPECT_FALSE(backend->takeJoinMemberWarning());
    }
}

// A joined room as the list and the pane's banner show it, while its host goes on: what
// the host does, and what this device's guest poll then marks. Each pass of the poll is
// driven here; the host is reached over the real room host server.
TEST_F(HomeJoinTest, AGuestRoomsMarksFollowItsHost) {
    namespace banners = vq::chat::banners;
    coordStandIn.redeem = RoomRedeem{kHost, room->id, 42};
    coordStandIn.devices = {namedDevice(kHost, QStringLiteral("mac-a"), 42)};
    coordStandIn.devices[0].sharedCapabilities = 8;
    coordStandIn.devices[0].sharedOrigin = QStringLiteral("room");
    QString error;
    join(QStringLiteral("48151623"), &error);
    ASSERT_EQ(error, QString());
    const QString id = room->id;
    // The passes are this test's; another chat is open, so the room is one not looked at.
    joiner->guests().end();
    ASSERT_TRUE(qtRun(backend->newThread()));
    ASSERT_NE(backend->snapshot().currentId, id);

    const auto serve = [&](bool on) {
        if (on)
            hostCore.vidValue = kHost;
        else
            hostCore.vidValue.reset();
        bool done = false;
        ASSERT_TRUE(hostSide.inside([&] { done = qtRun(host->ensureServerForOverlay({})); }));
        ASSERT_TRUE(done);
    };
    const auto pass = [&] { ASSERT_TRUE(qtRun(joiner->guests().refresh())); };
    qint64 lastAnswerFrom = 0, lastAnswerTo = 0;  // when the host last answered (s)

    struct Step {
        const char* name;
        std::function<void()> onTheHost;
        // What the list shows.
        int unread;
        bool done;
        bool reachable;
        bool notServed;
        // What the pane's banner says of it.
        banners::HostBannerKind banner;
        QString bannerTitle;
    };
    const QList<Step> steps = {
        {"joined, served", [] {}, 0, false, true, false, banners::HostBannerKind::none, {}},
        {"a member writes in the room",
         [&] {
             ASSERT_TRUE(qtRun(host->runTurnInThread(
                 id, encodeWire(QStringLiteral("the numbers are in"), {}, false), {}, std::nullopt,
                 0, QStringLiteral("owner@example.test"))));
         },
         1,
         false,
         true,
         false,
         banners::HostBannerKind::none,
         {}},
        {"the host's AI finished an answer",
         [&] {
             const ThreadPtr t = host->findThread(id);
             ASSERT_TRUE(t);
             ASSERT_TRUE(qtRun(host->store().edit(t, [&](ChatThread& r) {
                 r.messages.append(ChatMessage(ChatRole::assistant, QStringLiteral("Checked."),
                                               hostTime.nowSecs()));
             })));
             host->finishTurn(id);
             lastAnswerFrom = joinTime.nowSecs();
         },
         2,
         true,
         true,
         false,
         banners::HostBannerKind::none,
         {}},
        {"the host stops answering, twice",
         [&] {
             lastAnswerTo = joinTime.nowSecs();
             serve(false);
             pass();
             joinTime.skewMs += 11'000;
         },
         2, true, false, false, banners::HostBannerKind::hostDown,
         QStringLiteral("Cannot reach \"mac-a\"")},
        {"it answers again",
         [&] {
             serve(true);
             joinTime.skewMs += 121'000;
         },
         2,
         true,
         true,
         false,
         banners::HostBannerKind::none,
         {}},
        {"the host deleted the room: no longer served",
         [&] { ASSERT_TRUE(qtRun(host->deleteThread(id))); }, 2, true, true, true,
         banners::HostBannerKind::notice, QStringLiteral("\"mac-a\" no longer serves this room")},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.onTheHost();
        pass();
        const vq::home::HomeSnapshot s = backend->snapshot();
        const vq::home::HomeThread* t = s.find(id);
        ASSERT_TRUE(t);
        EXPECT_TRUE(t->guest);
        EXPECT_EQ(t->hostLabel, QStringLiteral("mac-a"));
        EXPECT_EQ(t->unreadCount, step.unread);
        EXPECT_EQ(t->unseenDone, step.done);
        EXPECT_EQ(t->hostReachable, step.reachable);
        EXPECT_EQ(t->hostStoppedServing, step.notServed);
        const banners::BannerSnapshot b = banners::bannerSnapshot(*joiner, {}, {}, id);
        EXPECT_EQ(b.host.hostNotServing, step.notServed);
        const banners::HostBanner shown = banners::hostBanner(b.host, joinTime.nowMs());
        EXPECT_EQ(shown.kind, step.banner);
        EXPECT_EQ(shown.title, step.bannerTitle);
        if (!step.reachable) {
            // "Offline · since …": the last time the host answered.
            EXPECT_GE(t->hostLastSeen, lastAnswerFrom);
            EXPECT_LE(t->hostLastSeen, lastAnswerTo);
            EXPECT_EQ(b.host.lastReachableSecs, t->hostLastSeen);
        }
    }
}

}  // namespace
}  // namespace home_join_test
