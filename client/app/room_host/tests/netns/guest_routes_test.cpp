// Callers of other accounts at the room host, in a private namespace: the server on the
// host's overlay address, each caller speaking from the overlay address its vid gives
// (all on loopback), a hand-set list of the grants this device gave. Who may reach a
// room, who is told it was removed, whom a post or a read is stored for whatever the
// body names, and the member folder store a public host gives an account.
#include <gtest/gtest.h>

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/folders/root_prefs.h"
#include "chat/tests/chat_test_fakes.h"
#include "netns.h"
#include "overlay_on_lo.h"
#include "qt_testutil.h"
#include "room_host/chat_host_server.h"
#include "room_host/invite_routes.h"
#include "room_host_call.h"
#include "util/app_time.h"
#include "util/outside_text.h"
#include "util/overlay_address.h"

namespace guest_routes_test {
namespace {

using namespace vq::app;
using vq::test::arrange;
using vq::test::qtRun;

constexpr qint64 kHostVid = 9;
constexpr qint64 kB = 300;         // account 77: reach and the AI engine
constexpr qint64 kC = 301;         // account 78: reach only
constexpr qint64 kD = 302;         // account 79: reach; its bot is in R1, it is not
constexpr qint64 kMirror = 303;    // a device of this account
constexpr qint64 kStranger = 304;  // no grant
constexpr qint64 kLate = 305;      // account 80: its grant reaches the list late
constexpr qint64 kE = 306;         // account 81: reach and the AI engine
constexpr const char* kRoom = "1700000000000_aaaa";

class GuestRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The tunnel here: the callers' overlay addresses on lo are other devices.
        ASSERT_TRUE(
            vq::test::overlayOnLoopback({kHostVid, kB, kC, kD, kMirror, kStranger, kLate, kE}));
    }
    static void TearDownTestSuite() { vq::test::name_tunnel_interfaces(""); }

    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        roots.publicHost.reset();
        roots.publicHost.save(tmp.path() + "/pub");
        core.vidValue = kHostVid;
        core.own = vq::test::listedDevice(kHostVid, std::nullopt);
        core.own->shares = {vq::test::shareGrantTo(kB, 24, 77, "b@example.test"),
                            vq::test::shareGrantTo(kC, 16, 78, "c@example.test"),
                            vq::test::shareGrantTo(kD, 16, 79, "d@example.test"),
                            vq::test::shareGrantTo(kE, 24, 81, "e@example.test")};
        core.others = {vq::test::listedDevice(kMirror, std::nullopt),
                       vq::test::listedDevice(kB, 77), vq::test::listedDevice(kC, 78),
                       vq::test::listedDevice(kD, 79), vq::test::listedDevice(kE, 81)};
        start();
        ChatThread room(kRoom, "Plans", 1, {ChatMessage(ChatRole::user, "first", 1)});
        room.isRoom = true;
        room.members = {"owner@example.test", "b@example.test", "c@example.test"};
        room.bots = {RoomBot{kD, "d@example.test", "laptop-d", "mine"}};
        ASSERT_TRUE(qtRun(svc->importThread(room.toJson())));
    }
    void start() {
        svc =
            std::make_unique<ChatService>(time, ChatService::Options{tmp.path() + "/app", &roots});
        svc->wire(&core, &starter, nullptr, &ai);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
        ASSERT_TRUE(svc->servingAddrs().contains(ulaForVid(kHostVid)));
    }
    void stop() {
        core.vidValue.reset();
        qtRun(svc->ensureServerForOverlay({}));
        qtRun(svc->settle(), 5000);
        svc.reset();
        core.vidValue = kHostVid;
    }
    void TearDown() override {
        if (svc) stop();
        roots.publicHost.reset();
    }
    std::unique_ptr<vq::test::RawCall> call(qint64 from, const QByteArray& method,
                                            const QByteArray& target, const QByteArray& body = {}) {
        return vq::test::callRoomHost(ulaForVid(from), ulaForVid(kHostVid), method, target, body);
    }
    QByteArray roomPath(const char* route) const { return QByteArray(route) + "?id=" + kRoom; }

    QTemporaryDir tmp;
    vq::test::EnvGuard appDir{"CORVANE_APP_DIR", tmp.path().toUtf8() + "/appdir"};
    ManualAppTime time;
    vq::test::FakeChatCore core;
    vq::test::RecordingAi ai;
    ChatHostStarter starter;
    rooms::FolderRootPrefs roots;
    std::unique_ptr<ChatService> svc;
};

TEST_F(GuestRoutes, EachCallerReachesWhatItsGrantsAndMembershipsOpen) {
    const QByteArray kCross = "cross-account borrow is limited to the AI engine (/compute)";
    const struct {
        qint64 from;
        QByteArray method, target;
        int status;
        QByteArray body;  // empty: not compared
    } cases[] = {
        {kB, "GET", roomPath("/roommeta"), 200, {}},
        {kC, "GET", roomPath("/thread"), 200, {}},
        {kMirror, "GET", roomPath("/thread"), 200, {}},
        // Its bot is still in the room, its account no longer a member.
        {kD, "GET", roomPath("/roommeta"), 403, "removed-from-room"},
        {kD, "GET", "/threads", 403, kCross},
        {kStranger, "GET", roomPath("/roommeta"), 403, "not authorized to use AI on this host"},
        {kC, "GET", "/threads", 403, kCross},
        {kC, "POST", roomPath("/delete"), 403, kCross},  // not a room route of guests
        {kC, "POST", "/compute", 403, "room access does not include the AI engine on this host"},
        {kC, "GET", "/memberdir", 403, "member folder is for shared-host members"},
        {kMirror, "GET", "/memberdir", 403, "member folder is for shared-host members"},
        // The host's approvals and rule audit are the account's own, whatever store the
        // caller's requests land in (B's own member store, for these two).
        {kB, "POST", "/approve", 403, "approval requires an own device"},
        {kB, "GET", "/audit", 403, "rule audit is for the account's own devices"},
        {kB, "GET", roomPath("/audit"), 403, kCross},
        {kC, "POST", roomPath("/approve"), 403, kCross},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((QString::number(c.from) + " " + c.method + " " + c.target).toStdString());
        auto r = call(c.from, c.method, c.target);
        EXPECT_EQ(r->status(), c.status);
        if (!c.body.isEmpty()) {
            EXPECT_EQ(r->body(), c.body);
        }
    }
}

// To a caller of another account, a room it never belonged to answers as an id no room
// has; only a member this host removed hears "removed-from-room".
TEST_F(GuestRoutes, ARoomTheCallerNeverBelongedToAnswersAsAnUnknownOne) {
    const QByteArray never = "1700000000003_ffff";
    const QByteArray unknown = "1700000000004_ffff";
    ChatThread room(QString::fromLatin1(never), "Private", 1,
                    {ChatMessage(ChatRole::user, "x", 1)});
    room.isRoom = true;
    room.members = {"owner@example.test"};
    ASSERT_TRUE(qtRun(svc->importThread(room.toJson())));
    for (const QByteArray route : {"/thread", "/roommeta", "/watch", "/delete"})
        for (qint64 from : {kB, kC}) {
            SCOPED_TRACE((QString::number(from) + " " + route).toStdString());
            const QByteArray method = route == "/delete" ? "POST" : "GET";
            auto a = call(from, method, route + "?id=" + never + "&since=999");
            auto b = call(from, method, route + "?id=" + unknown + "&since=999");
            EXPECT_EQ(a->status(), b->status());
            EXPECT_EQ(a->body(), b->body());
            EXPECT_NE(a->body(), "removed-from-room");
        }
    EXPECT_TRUE(svc->findThread(QString::fromLatin1(never)));  // untouched by either

    // C removed by the host: now told so, after a restart too.
    ASSERT_TRUE(qtRun(svc->removeRoomMember(kRoom, "c@example.test")));
    EXPECT_EQ(call(kC, "GET", roomPath("/thread"))->body(), "removed-from-room");
    stop();
    start();
    EXPECT_EQ(call(kC, "GET", roomPath("/thread"))->body(), "removed-from-room");
}

TEST_F(GuestRoutes, PostsAndReadsCountForTheMemberTheCallerIs) {
    auto posted = call(kB, "POST", roomPath("/message"),
                       R"({"text":"hello","sender":"owner@example.test","client_msg_id":"c1"})");
    ASSERT_EQ(posted->status(), 200);
    const ThreadPtr room = svc->findThread(kRoom);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->messages.last().text, "hello");
    EXPECT_EQ(room->messages.last().sender, "b@example.test");

    // A message id is its sender's own: the owner's post under the id B used is stored
    // (not taken for a repeat), and each sender's own repeat adds nothing.
    const struct {
        qint64 from;
        QByteArray body;
        qsizetype count;  // messages of the room afterwards
    } posts[] = {
        {kMirror, R"({"text":"mine","sender":"owner@example.test","client_msg_id":"c1"})", 3},
        {kB, R"({"text":"hello","client_msg_id":"c1"})", 3},
        {kMirror, R"({"text":"mine","sender":"owner@example.test","client_msg_id":"c1"})", 3},
        {kC, R"({"text":"hi","client_msg_id":"c1"})", 4},
    };
    for (const auto& p : posts) {
        SCOPED_TRACE(p.body.toStdString());
        EXPECT_EQ(call(p.from, "POST", roomPath("/message"), p.body)->status(), 200);
        EXPECT_EQ(svc->findThread(kRoom)->messages.size(), p.count);
    }
    EXPECT_EQ(svc->findThread(kRoom)->messages.at(2).sender, "owner@example.test");

    auto read = call(kC, "POST", roomPath("/read"), R"({"count":2,"email":"owner@example.test"})");
    ASSERT_EQ(read->status(), 200);
    EXPECT_EQ(svc->readCountOfId(kRoom, "c@example.test"), 2);
    EXPECT_NE(svc->readCountOfId(kRoom, "owner@example.test"), 2);
}

TEST_F(GuestRoutes, AnAccountWithTheEngineGetsItsOwnStoreInItsMemberFolder) {
    auto dir = call(kB, "GET", "/memberdir");
    ASSERT_EQ(dir->status(), 200);
    const Json share = Json::parse(dir->body().toStdString());
    const QString member = tmp.path() + "/pub/b@example.test";
    EXPECT_EQ(share["path"].get<std::string>(), member.toStdString());
    EXPECT_EQ(share["share"].get<std::string>(), "b@example.test");

    // Its list is its own store's, not this device's rooms.
    auto list = call(kB, "GET", "/threads");
    ASSERT_EQ(list->status(), 200);
    EXPECT_EQ(Json::parse(list->body().toStdString())["threads"].size(), 0u);
    auto made = call(kB, "POST", "/new", R"({"room":true,"title":"B's room"})");
    ASSERT_EQ(made->status(), 200);
    const QString id = QString::fromStdString(Json::parse(made->body().toStdString())["id"]);
    EXPECT_TRUE(QFile::exists(member + "/.corvane/chat/chat_threads/" + id + ".json"));
    EXPECT_FALSE(svc->findThread(id));

    // After a restart the room is found in that store again.
    stop();
    start();
    auto again = call(kB, "GET", ("/thread?id=" + id).toUtf8());
    EXPECT_EQ(again->status(), 200);
    EXPECT_TRUE(again->body().contains("B's room"));
    // Another account's caller does not see into it.
    EXPECT_EQ(call(kC, "GET", ("/thread?id=" + id).toUtf8())->status(), 403);
}

// Rooms bound to this device itself live in one of its member stores. An account's list
// from its own store brings those of them it is a member of; this account's devices
// read such a room from the store holding it, where it lives.
TEST_F(GuestRoutes, RoomsBoundToThisDeviceItselfAreListedAndReadWhereTheyLive) {
    auto made = call(kB, "POST", "/new", R"({"room":true,"title":"B's room"})");
    ASSERT_EQ(made->status(), 200);
    const QString held = QString::fromStdString(Json::parse(made->body().toStdString())["id"]);
    auto holder = qtRun(svc->guestStoreHoldingRoom(held));
    ASSERT_TRUE(holder && *holder);
    ASSERT_TRUE(qtRun((*holder)->addRoomMember(held, "owner@example.test", 42)));

    // This device's own list holds shells of rooms bound to itself; B is a member of two.
    const QString other = QStringLiteral("1700000000001_dddd");
    const QString closed = QStringLiteral("1700000000002_eeee");
    for (const QString& id : {held, other, closed}) {
        GuestRoomBinding b;
        b.roomId = id;
        b.hostVid = kHostVid;
        b.title = QStringLiteral("shell ") + id;
        ASSERT_TRUE(qtRun(svc->addGuestBinding(b)));
        ASSERT_TRUE(svc->isSelfBoundGuestRoom(id));
    }
    arrange(svc->findThread(held)).members = {"owner@example.test", "b@example.test"};
    arrange(svc->findThread(other)).members = {"owner@example.test", "b@example.test"};
    arrange(svc->findThread(closed)).members = {"owner@example.test", "c@example.test"};

    auto list = call(kB, "GET", "/threads");
    ASSERT_EQ(list->status(), 200) << list->body().toStdString();
    const Json listed = Json::parse(list->body().toStdString());
    QStringList ids;
    for (const auto& t : listed["threads"])
        ids << QString::fromStdString(t["id"].get<std::string>());
    ids.sort();
    QStringList want{held, other};
    want.sort();
    // B's own room once; the bound room it is in; not the one it is not in, nor this
    // device's room that is bound to no one (kRoom, B is a member).
    EXPECT_EQ(ids, want);

    // This account's device reads the room where it lives, not the shell.
    auto read = call(kMirror, "GET", ("/thread?id=" + held).toUtf8());
    EXPECT_EQ(read->status(), 200);
    EXPECT_TRUE(read->body().contains("B's room")) << read->body().toStdString();
}

// A room of B's store that this device's user joined (bound to this device itself, its
// copy in this device's own store) and one B keeps without it: E, another account with
// the engine right, sends records under their ids, and under the id of a room of this
// device's own, and posts under them. Its store takes none of them, so this account's
// devices still read B's room; a copy E left in its folder before (found after a restart)
// stands in for nothing. E's delete of the room drops nothing; B's drops this device's
// copy with it.
TEST_F(GuestRoutes, AMembersCopyNeverStandsInForARoomKeptElsewhere) {
    const auto made = [&](const char* title) {
        auto r = call(kB, "POST", "/new",
                      QByteArray::fromStdString(Json{{"room", true}, {"title", title}}.dump()));
        EXPECT_EQ(r->status(), 200);
        return QString::fromStdString(Json::parse(r->body().toStdString())["id"]);
    };
    const QString joined = made("B's room"), kept = made("B's other room");
    auto holder = qtRun(svc->guestStoreHoldingRoom(joined));
    ASSERT_TRUE(holder && *holder);
    ASSERT_TRUE(qtRun((*holder)->addRoomMember(joined, "owner@example.test", 42)));
    GuestRoomBinding b;
    b.roomId = joined;
    b.hostVid = kHostVid;
    b.hostAccount = 77;
    b.title = QStringLiteral("B's room");
    ASSERT_TRUE(qtRun(svc->addGuestBinding(b)));
    ASSERT_TRUE(svc->isSelfBoundGuestRoom(joined));
    arrange(svc->findThread(joined)).members = {"owner@example.test", "b@example.test"};

    const QString eChats = tmp.path() + "/pub/e@example.test/.corvane/chat/chat_threads/";
    const auto copyOf = [](const QString& id) {
        return QByteArray::fromStdString(Json{
            {"id", id.toStdString()},
            {"title", "E's copy"},
            {"room", true},
            {"seq", 99},
            {"members", {"owner@example.test", "e@example.test"}},
            {"messages", Json::array()}}.dump());
    };
    for (const QString& id : {joined, kept, QString(kRoom)}) {
        SCOPED_TRACE(id.toStdString());
        auto restored = call(kE, "POST", "/restore", copyOf(id));
        EXPECT_EQ(restored->status(), 409);
        EXPECT_EQ(restored->body(), R"({"error":"room lives in the host store"})");
        auto imported = call(kE, "POST", "/import", copyOf(id));
        EXPECT_EQ(imported->status(), 200);
        EXPECT_EQ(imported->body(), R"({"imported":false})");
        // A post names a thread it would make in E's store: not under such an id.
        auto posted = call(kE, "POST", ("/message?id=" + id).toUtf8(), R"({"text":"mine now"})");
        EXPECT_EQ(posted->status(), 404);
        EXPECT_FALSE(QFile::exists(eChats + id + ".json"));
    }
    // A record of its own is taken as before.
    auto own = call(kE, "POST", "/restore", copyOf("1700000000009_eeee"));
    EXPECT_EQ(own->status(), 200);
    EXPECT_EQ(own->body(), R"({"result":"restored"})");
    EXPECT_TRUE(QFile::exists(eChats + "1700000000009_eeee.json"));

    const auto readsB = [&] {
        auto read = call(kMirror, "GET", ("/thread?id=" + joined).toUtf8());
        EXPECT_EQ(read->status(), 200);
        EXPECT_TRUE(read->body().contains("B's room")) << read->body().toStdString();
        EXPECT_FALSE(read->body().contains("E's copy"));
    };
    readsB();
    // A copy E left in its folder before; after a restart E's store is found holding it.
    QFile planted(eChats + joined + ".json");
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.write(copyOf(joined));
    planted.close();
    stop();
    start();
    readsB();
    // Asked for by the id alone, the two stores keeping it answer for none; the room is
    // not gone for all that.
    auto either = qtRun(svc->guestStoreHoldingRoom(joined));
    ASSERT_TRUE(either);
    EXPECT_EQ(*either, nullptr);
    EXPECT_TRUE(core.logged(QStringLiteral("R10 room ") + joined +
                            " is kept by 2 member stores — answered by none of them"));
    EXPECT_EQ(qtRun(svc->selfBoundRoomGone(joined)), std::optional<bool>(false));

    // E's delete reaches its own store only; B's drops this device's copy too.
    EXPECT_EQ(call(kE, "POST", ("/delete?id=" + joined).toUtf8())->status(), 200);
    EXPECT_TRUE(svc->findThread(joined));
    EXPECT_FALSE(core.logged("deleted by its owner"));
    readsB();
    EXPECT_EQ(call(kB, "POST", ("/delete?id=" + joined).toUtf8())->status(), 200);
    EXPECT_FALSE(svc->findThread(joined));
    EXPECT_FALSE(svc->isSelfBoundGuestRoom(joined));
    EXPECT_TRUE(core.logged(QStringLiteral("R10 ⑥-b room ") + joined +
                            " deleted by its owner — self-bound binding dropped"));
    EXPECT_EQ(call(kMirror, "GET", ("/thread?id=" + joined).toUtf8())->status(), 404);
}

// The names another account gives its room through "/new" and "/rename" are stored, and
// its folder named, without what would cut them (NUL), split the lines that show them or
// turn them around (bidirectional overrides, isolates and marks).
TEST_F(GuestRoutes, TitlesAndFolderNamesKeepNoControlOrBidiCharacters) {
    const struct {
        std::u16string given;
        QString stored;  // empty: no title is taken
        QString folder;  // the folder's name in the member folder
    } cases[] = {
        {std::u16string(u"a\u0000b", 3), "ab", "ab"},
        {u"line one\nline two", "line one line two", "line_one_line_two"},
        {u"cr\rlf", "cr lf", "cr_lf"},
        {u"\u0007bell\u001b[31m\u007f", "bell[31m", "bell[31m"},
        {u"c1\u0085x\u009b", "c1 x", "c1_x"},
        {u"\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee.exe", "abcde.exe", "abcde.exe"},
        {u"\u2066i\u2067s\u2068o\u2069", "iso", "iso"},
        {u"\u200Eltr\u200Frtl", "ltrrtl", "ltrrtl"},
        {u" \n\u202E\u0000 ", "", "new_room-"},
    };
    const QString member = tmp.path() + "/pub/b@example.test/";
    for (const auto& c : cases) {
        const std::string title = QString::fromStdU16String(c.given).toStdString();
        SCOPED_TRACE(c.folder.toStdString());
        auto made = call(kB, "POST", "/new",
                         QByteArray::fromStdString(
                             Json{{"room", true}, {"title", title}, {"deviceName", title}}.dump()));
        ASSERT_EQ(made->status(), 200);
        const std::string id = Json::parse(made->body().toStdString())["id"];
        const QByteArray target = QByteArray("/thread?id=") + id.c_str();
        Json t = Json::parse(call(kB, "GET", target)->body().toStdString());
        if (!c.stored.isEmpty()) {
            EXPECT_EQ(QString::fromStdString(t["title"]), c.stored);
        }
        const QString folder = QString::fromStdString(t.value("folder", ""));
        EXPECT_TRUE(folder.startsWith(member + c.folder)) << folder.toStdString();
        EXPECT_TRUE(c.stored.isEmpty() || folder == member + c.folder) << folder.toStdString();
        EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();

        // The same name given again to a room renamed to a plain one.
        const QByteArray rename = QByteArray("/rename?id=") + id.c_str();
        ASSERT_EQ(call(kB, "POST", rename, R"({"title":"plain"})")->status(), 200);
        const QByteArray again = QByteArray::fromStdString(Json{{"title", title}}.dump());
        ASSERT_EQ(call(kB, "POST", rename, again)->status(), 200);
        t = Json::parse(call(kB, "GET", target)->body().toStdString());
        EXPECT_EQ(QString::fromStdString(t["title"]), c.stored.isEmpty() ? "plain" : c.stored);
    }
}

// Who joins by "/join" is the caller, whatever the body says; another account's device
// joins a room only with the grant naming it, and redeems no key of this host's list.
TEST_F(GuestRoutes, JoinAdmitsTheCallerByItsGrantNeverByTheBody) {
    const RoomInvite invite = svc->createInviteLocal(kRoom);
    const QByteArray forgedRoom =
        QByteArray(R"({"room_id":")") + kRoom +
        R"(","email":"evil@example.test","account":999,"deviceName":"laptop-d"})";
    const QByteArray byKey = R"({"key":")" + invite.code.toUtf8() +
                             R"(","email":"evil@example.test","account":999,"deviceName":"x"})";
    const QByteArray invalid = R"({"error":"invalid or expired invite"})";
    // D's grant does not name the room yet.
    auto noGrant = call(kD, "POST", "/join", forgedRoom);
    EXPECT_EQ(noGrant->status(), 403);
    EXPECT_EQ(noGrant->body(), invalid);
    // A key of this host's list is for its own devices only.
    auto foreignKey = call(kB, "POST", "/join", byKey);
    EXPECT_EQ(foreignKey->status(), 403);
    EXPECT_EQ(foreignKey->body(), invalid);
    EXPECT_EQ(call(kStranger, "POST", "/join", forgedRoom)->status(), 403);
    EXPECT_EQ(call(kD, "POST", "/join", R"({"room_id":"../x"})")->status(), 403);

    core.own->shares[2].roomId = kRoom;
    auto joined = call(kD, "POST", "/join", forgedRoom);
    ASSERT_EQ(joined->status(), 200) << joined->body().toStdString();
    const Json answer = Json::parse(joined->body().toStdString());
    EXPECT_EQ(answer["roomId"], kRoom);
    EXPECT_EQ(answer["title"], "Plans");
    ThreadPtr room = svc->findThread(kRoom);
    EXPECT_TRUE(room->members.contains("d@example.test"));
    EXPECT_FALSE(room->members.contains("evil@example.test"));
    EXPECT_TRUE(room->memberAccounts.contains(QPair<QString, qint64>{"d@example.test", 79}));
    EXPECT_TRUE(room->hasBot(kD));

    // Released when the host removed D: refused at once, though the list still shows it.
    svc->members().noteReleasedGrant(79, kRoom);
    EXPECT_EQ(call(kD, "POST", "/join", forgedRoom)->status(), 403);
    // Once the list no longer shows it, a grant that comes back is a new one.
    core.own->shares[2].roomId.clear();
    EXPECT_EQ(call(kD, "POST", "/join", forgedRoom)->status(), 403);
    core.own->shares[2].roomId = kRoom;
    EXPECT_EQ(call(kD, "POST", "/join", forgedRoom)->status(), 200);

    // An own device redeems the key, as the account.
    auto own = call(kMirror, "POST", "/join", byKey);
    ASSERT_EQ(own->status(), 200) << own->body().toStdString();
    room = svc->findThread(kRoom);
    EXPECT_FALSE(room->members.contains("evil@example.test"));
    EXPECT_TRUE(room->members.contains("owner@example.test"));
}

// Guessing rooms or keys at "/join" ends after ten refusals in ten minutes, for that
// caller only.
TEST_F(GuestRoutes, GuessingAtJoinIsBoundedPerCaller) {
    const auto guess = [&](qint64 from, int n) {
        const QByteArray id = "1700000000" + QByteArray::number(100 + n) + "_abcd";
        return call(from, "POST", "/join", R"({"room_id":")" + id + R"("})")->status();
    };
    for (int n = 0; n < kJoinTries; ++n) EXPECT_EQ(guess(kC, n), 403) << n;
    EXPECT_EQ(guess(kC, 99), 429);
    EXPECT_EQ(call(kC, "POST", "/join", QByteArray(R"({"key":"12345678"})"))->status(), 429);
    EXPECT_EQ(guess(kB, 0), 403);  // another caller is not held back
    time.advance(kJoinWindowMs);
    EXPECT_EQ(guess(kC, 0), 403);
}

// A device of another account comes to "/join" right after it redeemed its invitation at
// the server; the host's copy of the device list may not show that grant yet. A refused
// join fetches the list again (at most every two seconds) and decides on the new one.
TEST_F(GuestRoutes, AJoinRefusedForAGrantNotYetListedFetchesTheListAgain) {
    // E's device name, a megabyte with a bidi mark, is kept as a name.
    const QString longName = QStringLiteral("pc-e\u202E") + QString(1'000'000, u'x');
    const QByteArray body = QByteArray::fromStdString(
        Json{{"room_id", kRoom}, {"deviceName", longName.toStdString()}}.dump());
    auto grantE = [](vq::test::FakeChatCore& c) {
        auto g = vq::test::shareGrantTo(kLate, 16, 80, "e@example.test");
        g.roomId = kRoom;
        c.own->shares.append(g);
        c.others.append(vq::test::listedDevice(kLate, 80));
    };
    struct Case {
        const char* what;
        qint64 caller;
        std::function<void(vq::test::FakeChatCore&)> onRefresh;
        qint64 waitMs;  // clock moved before the call
        int status;
        int refreshes;  // fetches the call made
    };
    const Case cases[] = {
        {"grant listed only after the fetch", kLate, grantE, 0, 200, 1},
        {"listed grant: no fetch", kLate, {}, 0, 200, 0},
        {"grant naming no room, list unchanged", kD, {}, 2000, 403, 1},
        {"refused again within two seconds: no fetch", kD, {}, 1999, 403, 0},
        {"two seconds on: fetched again", kD, {}, 1, 403, 1},
        {"no grant at all", kStranger, {}, 2000, 403, 1},
        {"room named by the grant only after the fetch", kD,
         [](vq::test::FakeChatCore& c) { c.own->shares[2].roomId = kRoom; }, 2000, 200, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        time.advance(k.waitMs);
        core.onRefresh = k.onRefresh;
        const int before = core.refreshes;
        auto answer = call(k.caller, "POST", "/join", body);
        EXPECT_EQ(answer->status(), k.status) << answer->body().toStdString();
        EXPECT_EQ(core.refreshes - before, k.refreshes);
    }
    ThreadPtr room = svc->findThread(kRoom);
    EXPECT_TRUE(room->memberAccounts.contains(QPair<QString, qint64>{"e@example.test", 80}));
    EXPECT_TRUE(room->hasBot(kLate));
    const auto bot = std::find_if(room->bots.begin(), room->bots.end(),
                                  [](const RoomBot& b) { return b.vid == kLate; });
    ASSERT_NE(bot, room->bots.end());
    EXPECT_EQ(bot->device, QStringLiteral("pc-e") + QString(kNameUnits - 4, u'x'));
    EXPECT_TRUE(room->memberAccounts.contains(QPair<QString, qint64>{"d@example.test", 79}));

    // A grant released by a removal stays refused, whatever a fetch brings.
    svc->members().noteReleasedGrant(80, kRoom);
    time.advance(2000);
    core.onRefresh = {};
    EXPECT_EQ(call(kLate, "POST", "/join", body)->status(), 403);
}

TEST_F(GuestRoutes, InvitationRoutesForTheAccountsOwnDevices) {
    auto made = call(kMirror, "POST", roomPath("/room/invite"), "{}");
    ASSERT_EQ(made->status(), 200);
    const RoomInvite invite = RoomInvite::fromJson(Json::parse(made->body().toStdString()));
    EXPECT_EQ(invite.roomId, kRoom);
    auto listed = call(kMirror, "GET", roomPath("/room/invites"));
    EXPECT_EQ(Json::parse(listed->body().toStdString())["invites"].size(), 1u);
    // A guest of the room reaches none of them.
    EXPECT_EQ(call(kB, "GET", roomPath("/room/invites"))->status(), 403);
    EXPECT_EQ(call(kB, "POST", roomPath("/room/invite/revoke"),
                   R"({"code":")" + invite.code.toUtf8() + "\"}")
                  ->status(),
              403);
    RoomInvite central{kRoom, "12345678", "", time.nowSecs(), time.nowSecs() + 600, true};
    EXPECT_EQ(call(kMirror, "POST", "/room/invite/register",
                   QByteArray::fromStdString(central.toJson().dump()))
                  ->status(),
              200);
    central.roomId = "../etc";
    EXPECT_EQ(call(kMirror, "POST", "/room/invite/register",
                   QByteArray::fromStdString(central.toJson().dump()))
                  ->status(),
              400);
    // The newer one superseded the first; revoking the older code finds nothing active.
    auto revoked = call(kMirror, "POST", roomPath("/room/invite/revoke"),
                        R"({"code":")" + invite.code.toUtf8() + "\"}");
    EXPECT_EQ(revoked->body(), R"({"ok":false})");
    revoked = call(kMirror, "POST", roomPath("/room/invite/revoke"), R"({"code":"12345678"})");
    EXPECT_EQ(revoked->body(), R"({"ok":true})");
}

}  // namespace
}  // namespace guest_routes_test
