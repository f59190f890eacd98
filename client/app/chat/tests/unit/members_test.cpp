// Members and bots on a small store with a clock the test moves: the heal plan and the
// heal of an own room, removing a member (what goes with it, what refuses), the bot a
// joining device brings, and whether a dispatched job may run on this device's bot.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/members/bot_heal.h"
#include "chat/mentions.h"
#include "chat/shares/share_core.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace members_test {
namespace {

using namespace vq::app;
using vq::test::arrange;
using vq::test::qtRun;

RoomBot bot(qint64 vid, const QString& owner, const QString& device,
            const QString& ai = QStringLiteral("mine")) {
    return RoomBot{vid, owner, device, ai};
}

TEST(PlanBotVidHeal, Cases) {
    const QString me = QStringLiteral("me@x.io");
    struct Case {
        const char* name;
        QList<RoomBot> bots;
        qint64 last;
        QList<qint64> hostBots;
        QString device;
        qint64 own;
        QList<qint64> online;
        BotVidHeal want;
    } cases[] = {
        {"no own vid", {bot(500, me, "mac")}, 500, {}, "mac", 0, {}, {}},
        {"vid changed 500 -> 700", {bot(500, me, "mac")}, 500, {}, "mac", 700, {}, {700, 500}},
        {"700 already listed by the host",
         {bot(500, me, "mac")},
         500,
         {700},
         "mac",
         700,
         {},
         {std::nullopt, 500}},
        {"old vid in no bot", {bot(400, me, "mac")}, 500, {}, "mac", 700, {}, {}},
        {"old vid only in the host's list", {}, 500, {500}, "mac", 700, {}, {700, 500}},
        {"same vid as last time", {bot(500, me, "mac")}, 700, {}, "mac", 700, {}, {}},
        {"first pass: same owner (loose) and name, offline",
         {bot(0, me, "mac"), bot(300, " ME@X.io ", "mac")},
         0,
         {},
         "mac",
         700,
         {},
         {700, 300}},
        {"first pass: online twin is not stale",
         {bot(300, me, "mac")},
         0,
         {},
         "mac",
         700,
         {300},
         {}},
        {"first pass: another device name", {bot(300, me, "Mac")}, 0, {}, "mac", 700, {}, {}},
        {"first pass: no own device name", {bot(300, me, "")}, 0, {}, "", 700, {}, {}},
        {"first pass: another owner", {bot(300, "you@x.io", "mac")}, 0, {}, "mac", 700, {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(planBotVidHeal(c.bots, c.last, c.hostBots, c.device, me, c.own, c.online), c.want)
            << c.name;
}

TEST(RoomBindKey, SplitsAtTheLastHash) {
    EXPECT_EQ(roomBindKey("r#1", 7), "r#1#7");
    EXPECT_EQ(splitRoomBindKey("r#1#7"), std::make_pair(QString("r#1"), qint64(7)));
    EXPECT_EQ(splitRoomBindKey("r#x"), std::make_pair(QString("r"), qint64(0)));
    EXPECT_FALSE(splitRoomBindKey("r7").has_value());
}

// The coordination server's room tokens as a bot reach needs them; the folder share
// parts are never asked for here.
class ReachShares final : public ChatShareCore {
  public:
    QStringList calls;
    std::function<std::optional<QString>(qint64 vid)> issue = [](qint64 vid) {
        return std::optional<QString>(QStringLiteral("tok-") + QString::number(vid));
    };
    QList<LocalFolderShare> shares() const override { return {}; }
    QCoro::Task<> refreshShares() override { co_return; }
    QCoro::Task<> registerShare(QString, QString) override { co_return; }
    QCoro::Task<> removeShare(QString) override { co_return; }
    void loadAcl() override {}
    std::set<qint64> allowedAccounts(const QString&) const override { return {}; }
    void clearAllowed(const QString&) override {}
    void addFileGrant(const QString&, qint64, const QString&) override {}
    void removeFileGrants(qint64, const QList<QString>&) override {}
    QString fileKey(const QString& share, const QString& rel) const override {
        return share + u'/' + rel;
    }
    QCoro::Task<> pushFolderAcl() override { co_return; }
    std::optional<RoomShareEntry> roomShare(const QString&) const override { return {}; }
    bool setRoomShare(const QString&, const RoomShareEntry&) override { return false; }
    qint64 roomShareRevision() const override { return 0; }
    QCoro::Task<std::optional<QString>> issueRoomInviteToken(qint64 caps, qint64 vid, qint64 owner,
                                                             QString room) override {
        calls << QStringLiteral("issue %1 %2 %3 %4").arg(caps).arg(vid).arg(owner).arg(room);
        if (vid == 67) throw std::runtime_error("coordinator down");
        co_return issue(vid);
    }
    QCoro::Task<bool> redeemRoomInviteToken(qint64 account, QString token) override {
        calls << QStringLiteral("redeem %1 %2").arg(account).arg(token);
        co_return token != u"tok-68";
    }
};

class ReachHooks final : public ChatHooks {
  public:
    explicit ReachHooks(ChatShareCore* shares) : shares_(shares) {}
    ChatShareCore* shareCore(ChatService&) override { return shares_; }

  private:
    ChatShareCore* shares_;
};

class Members : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        core.vidValue = 5;
        coordinator::RemoteDevice self;
        self.virtualId = 5;
        coordinator::DeviceShareGrant bob;
        bob.granteeAccountId = 77;
        bob.granteeEmail = "bob@x.io";
        bob.capabilities = 16;
        bob.granteeIpv4 = "100.64.0.77";
        self.shares = {bob};
        core.own = self;
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        svc->wire(&core, nullptr, nullptr, &ai);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        ASSERT_TRUE(qtRun(svc->newRoom(QStringLiteral("Plans"))));
        room = svc->currentRoom();
        ASSERT_TRUE(room);
    }
    void TearDown() override {
        if (svc) qtRun(svc->settle(), 5000);
    }
    // The room with Bob as a member whose two devices are bots.
    void addBob() {
        ASSERT_TRUE(qtRun(svc->addRoomMember(room->id, " Bob@X.io ", 77)));
        arrange(room).bots << bot(900, "bob@x.io", "bob-mac") << bot(901, "BOB@x.io ", "bob-pc");
    }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    vq::test::FakeChatCore core;
    vq::test::RecordingAi ai;
    std::unique_ptr<ChatService> svc;
    ThreadPtr room;
};

TEST_F(Members, AddingAMemberTwiceKeepsOneEntryAndTheNewAccount) {
    ASSERT_TRUE(qtRun(svc->addRoomMember(room->id, "  carol@x.io ")));
    ASSERT_TRUE(qtRun(svc->addRoomMember(room->id, "carol@x.io", 88)));
    ASSERT_TRUE(qtRun(svc->addRoomMember(room->id, "")));
    EXPECT_EQ(room->members, (QStringList{"owner@example.test", "carol@x.io"}));
    EXPECT_EQ(room->memberAccounts, (QList<QPair<QString, qint64>>{{"carol@x.io", 88}}));
}

TEST_F(Members, RemovingAMemberTakesItsBotsAccountAndTheRoomsInvitations) {
    addBob();
    QStringList revoked;
    svc->members().inviteHooks().activeInviteCodes = [](const QString&) {
        return QStringList{"111111", "22222222", "333333"};
    };
    svc->members().inviteHooks().revokeInvite = [&](QString roomId, QString code) -> QCoro::Task<> {
        if (code == "22222222") throw std::runtime_error("coordinator down");
        revoked << roomId + ":" + code;
        co_return;
    };
    const auto removed = qtRun(svc->removeRoomMember(room->id, "  bob@X.IO "));
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(*removed);
    qtRun(svc->settle());
    EXPECT_EQ(room->members, QStringList{"owner@example.test"});
    EXPECT_TRUE(room->memberAccounts.isEmpty());
    ASSERT_EQ(room->bots.size(), 1);
    EXPECT_EQ(room->bots[0].vid, 5);
    // Every active invitation is revoked, one failure does not stop the others.
    EXPECT_EQ(revoked, (QStringList{room->id + ":111111", room->id + ":333333"}));
    EXPECT_TRUE(core.logged("§6bz-74 invite revoke failed (22222222): coordinator down"));
    EXPECT_EQ(room->messages.last().role, ChatRole::system);
    EXPECT_EQ(room->messages.last().text,
              QString::fromUtf8("ℹ️ ") + rooms::shortDisplayName("owner@example.test") +
                  QString::fromUtf8(" 님이 ") + rooms::shortDisplayName("Bob@X.io") +
                  QString::fromUtf8(" 님을 방에서 내보냈습니다 · 기기 2대 함께 해제"));
    EXPECT_TRUE(core.logged("§6bz-74 member removed: room=" + room->id +
                            " email=Bob@X.io bots=2 account=77"));
    EXPECT_TRUE(core.logged(QString::fromUtf8("§6bz-85: 방 ") + room->id +
                            QString::fromUtf8(" 내보내기 — 계정 77 방 참여 해제 성공")));
}

TEST_F(Members, RemovalWithoutBotsEndsTheNoticeWithAFullStop) {
    ASSERT_TRUE(qtRun(svc->addRoomMember(room->id, "dan@x.io")));
    EXPECT_EQ(qtRun(svc->removeRoomMember(room->id, "dan@x.io")), std::optional<bool>(true));
    EXPECT_TRUE(
        room->messages.last().text.endsWith(QString::fromUtf8(" 님을 방에서 내보냈습니다.")));
    EXPECT_TRUE(core.logged("bots=0 account=0"));
}

TEST_F(Members, RemovalsThatChangeNothing) {
    struct Case {
        const char* name;
        bool withBob;
        QString room;
        QString email;
    } cases[] = {
        {"the only member", false, {}, "owner@example.test"},
        {"oneself, loosely", true, {}, " OWNER@example.TEST "},
        {"no member", true, {}, "eve@x.io"},
        {"blank e-mail", true, {}, "  "},
        {"no such room", true, "nope", "bob@x.io"},
    };
    for (const auto& c : cases) {
        if (c.withBob && room->members.size() == 1) addBob();
        const qint64 seq = room->seq;
        const QStringList members = room->members;
        const auto r = qtRun(svc->removeRoomMember(c.room.isEmpty() ? room->id : c.room, c.email));
        EXPECT_EQ(r, std::optional<bool>(false)) << c.name;
        EXPECT_EQ(room->seq, seq) << c.name;
        EXPECT_EQ(room->members, members) << c.name;
    }
}

TEST_F(Members, OneDeviceBotPerMember) {
    ASSERT_TRUE(qtRun(svc->addRoomMember(room->id, "bob@x.io", 77)));
    struct Case {
        const char* name;
        QString email;
        qint64 vid;
        qint64 bots;  // the room's bots afterwards
    } cases[] = {
        {"not a member", "eve@x.io", 910, 1},
        {"vid 0", "bob@x.io", 0, 1},
        {"first device (loose e-mail)", " BOB@x.io", 900, 2},
        {"second device of the same member", "bob@x.io", 901, 2},
        {"a vid that is a bot already", "owner@example.test", 5, 2},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(qtRun(svc->members().ensureDeviceBot(room->id, c.email, c.vid, "bob-mac")));
        EXPECT_EQ(room->bots.size(), c.bots) << c.name;
    }
    EXPECT_EQ(room->bots.last(), bot(900, "BOB@x.io", "bob-mac"));
    EXPECT_TRUE(core.logged("R10 ⑦ room=" + room->id +
                            " member=BOB@x.io device bot vid=900 name=\"bob-mac\""));
}

TEST_F(Members, OwnRoomHealReplacesTheOldVidAndKeepsTheAi) {
    arrange(room).bots = {bot(500, "owner@example.test", "mac-a", "borrow")};
    // The last pass ran under 500; the device is now 700.
    core.vidValue = 500;
    ASSERT_TRUE(qtRun(svc->members().healStaleBotVids()));
    EXPECT_EQ(svc->config().lastBotVid, 500);
    core.vidValue = 700;
    ASSERT_TRUE(qtRun(svc->members().healStaleBotVids()));
    EXPECT_EQ(room->bots, (QList<RoomBot>{bot(700, "owner@example.test", "mac-a", "borrow")}));
    EXPECT_TRUE(core.logged(QString::fromUtf8("§13-11 봇 vid 복구(내 방 ") + room->id +
                            QString::fromUtf8("): 500 → 700")));
    EXPECT_EQ(svc->config().lastBotVid, 700);
    EXPECT_TRUE(svc->config().roomBotRooms.contains(room->id));
}

TEST_F(Members, TheHealRunsEveryMinuteOnceLoaded) {
    EXPECT_TRUE(svc->members().healRunning());
    arrange(room).bots = {bot(500, "owner@example.test", "mac-a")};
    core.vidValue = 500;
    time.advance(60'000);
    qtRun(svc->settle());
    core.vidValue = 700;
    time.advance(60'000);
    qtRun(svc->settle());
    EXPECT_TRUE(room->hasBot(700));
    EXPECT_FALSE(room->hasBot(500));
}

TEST_F(Members, BotDevicesAreOpenedToTheOtherMembersAccounts) {
    ReachShares shares;
    ReachHooks hooks(&shares);
    svc->setHooks(&hooks);
    shares.issue = [](qint64 vid) {
        return vid == 69 ? std::nullopt : std::optional<QString>(QStringLiteral("tok-%1").arg(vid));
    };
    // Bob (account 77) may reach this device already; 66..69 are this account's other
    // devices, 70 a device of another account.
    QList<coordinator::RemoteDevice> others;
    for (qint64 vid : {66, 67, 68, 69, 70}) {
        coordinator::RemoteDevice d;
        d.virtualId = vid;
        if (vid == 70) d.sharedFromAccount = 9;
        others << d;
    }
    core.others = others;
    ASSERT_TRUE(qtRun(svc->addRoomMember(room->id, "bob@x.io", 77)));
    for (qint64 vid : {66, 67, 68, 69, 70})
        arrange(room).bots << bot(vid, "owner@example.test", "d");
    const auto granted = qtRun(svc->members().openBotsToMembers(room));
    svc->setHooks(nullptr);
    EXPECT_EQ(granted, std::optional<int>(1));
    EXPECT_EQ(shares.calls, (QStringList{"issue 16 66 42 " + room->id, "redeem 77 tok-66",
                                         "issue 16 67 42 " + room->id, "issue 16 68 42 " + room->id,
                                         "redeem 77 tok-68", "issue 16 69 42 " + room->id}));
    EXPECT_TRUE(core.logged("§6bd.16 room bot reach granted: vid=66 -> account 77"));
    EXPECT_TRUE(
        core.logged("§6bd.16 room bot reach failed (vid=67, account=77): coordinator down"));
    EXPECT_TRUE(core.logged("§6bd.16 room bot reach: redeem failed vid=68 account=77"));
    EXPECT_TRUE(core.logged("§6bd.16 room bot reach: issue failed vid=69 account=77"));
}

TEST_F(Members, DispatchAllowedForRoom) {
    coordinator::RemoteDevice mirror;
    mirror.virtualId = 66;
    coordinator::RemoteDevice guest;
    guest.virtualId = 77;
    guest.sharedFromAccount = 9;
    core.others = {mirror, guest};
    // A room this device knows only from its bot cache.
    ASSERT_TRUE(qtRun(svc->refreshRoomBotCache()));
    ASSERT_TRUE(svc->config().roomBotRooms.contains(room->id));
    const QList<qint64> withMe{66, 5};
    struct Case {
        const char* name;
        QString room;
        std::optional<qint64> caller;
        std::optional<QList<qint64>> bots;
        std::optional<qint64> host;
        bool want;
    } cases[] = {
        {"own room with this bot", room->id, 77, {}, {}, true},
        {"empty room id", "", 66, withMe, 66, false},
        {"own host naming this bot", "elsewhere", 66, withMe, 66, true},
        {"another account's host naming this bot", "elsewhere", 77, withMe, 77, false},
        {"host not naming this bot", "elsewhere", 66, QList<qint64>{66}, 66, false},
        {"caller is not the room's host", "elsewhere", 66, withMe, 67, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(svc->dispatchAllowedForRoom(c.room, c.caller, c.bots, c.host), c.want) << c.name;
    // A room the store does not hold (yet) is answered from the cache alone; the load
    // then brings the cache in line with the rooms the store holds.
    QTemporaryDir other;
    ASSERT_TRUE(QDir().mkpath(other.path() + "/chat/anon"));
    QFile config(other.path() + "/chat/anon/chat_config.json");
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(R"({"roomBotRooms":["ghost"]})");
    config.close();
    ChatService cached(time, ChatService::Options{other.path()});
    cached.wire(&core, nullptr, nullptr, &ai);
    ASSERT_TRUE(qtRun(cached.loadConfig()));
    EXPECT_TRUE(cached.dispatchAllowedForRoom("ghost", 77, {}, {}));
    EXPECT_FALSE(cached.dispatchAllowedForRoom("other", 77, {}, {}));
    ASSERT_TRUE(qtRun(cached.ensureLoaded()));
    EXPECT_FALSE(cached.dispatchAllowedForRoom("ghost", 77, {}, {}));
    qtRun(cached.settle());
    core.vidValue = 0;
    EXPECT_FALSE(svc->dispatchAllowedForRoom("elsewhere", 66, withMe, 66));
}

// A deleted room's bots no longer count: neither for a job sent to it nor in the cache
// the next start reads.
TEST_F(Members, DeletingARoomTakesItOutOfTheBotCache) {
    GuestRoomBinding guest;
    guest.roomId = QStringLiteral("1700000000000_gggg");
    guest.hostVid = 66;
    guest.title = QStringLiteral("Guest");
    ASSERT_TRUE(qtRun(svc->addGuestBinding(guest)));
    const ThreadPtr shell = svc->findThread(guest.roomId);
    ASSERT_TRUE(shell);
    arrange(shell).bots << bot(5, "owner@example.test", "mac-a");
    ASSERT_TRUE(qtRun(svc->refreshRoomBotCache()));
    for (const QString& id : {guest.roomId, room->id}) {
        SCOPED_TRACE(id.toStdString());
        ASSERT_TRUE(svc->config().roomBotRooms.contains(id));
        ASSERT_TRUE(qtRun(svc->deleteThread(id)));
        EXPECT_FALSE(svc->config().roomBotRooms.contains(id));
        EXPECT_FALSE(svc->dispatchAllowedForRoom(id, 77, {}, {}));
    }
    qtRun(svc->settle(), 5000);
    ChatService again(time, ChatService::Options{tmp.path()});
    again.wire(&core, nullptr, nullptr, &ai);
    ASSERT_TRUE(qtRun(again.bindAccount(42)));
    EXPECT_TRUE(again.config().roomBotRooms.isEmpty());
    qtRun(again.settle());
}

}  // namespace
}  // namespace members_test
