// What another account keeps on the room host counts against one allowance per account,
// in a private namespace: the server on the host's overlay address, a member of account
// 77 posting from two devices (all on loopback), the account's own device beside them,
// and account 79, which keeps a store of its own in its member folder (a public host).
// The gate's clock is the test's, its allowances small.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>

#include "chat/chat_service.h"
#include "chat/folders/root_prefs.h"
#include "chat/room_api/threads.h"
#include "chat/tests/chat_test_fakes.h"
#include "netns.h"
#include "overlay_on_lo.h"
#include "qt_testutil.h"
#include "room_host/attach_gate.h"
#include "room_host/chat_host_server.h"
#include "room_host_call.h"
#include "util/app_time.h"
#include "util/outside_text.h"
#include "util/overlay_address.h"

namespace guest_allowance_test {
namespace {

using namespace vq::app;
using vq::test::qtRun;

constexpr qint64 kHostVid = 9;
constexpr qint64 kB = 300;       // account 77
constexpr qint64 kB2 = 306;      // account 77, its second device
constexpr qint64 kC = 301;       // account 78
constexpr qint64 kMirror = 303;  // a device of this account
constexpr qint64 kE = 307;       // account 79, with the engine: a member store of its own
constexpr qint64 kE2 = 308;      // account 79, its second device
constexpr const char* kRoom = "1700000000000_aaaa";
constexpr qint64 kTextAllowance = 512 * 1024;
constexpr qint64 kHourly = 4 * 1024 * 1024;
const char* const kUsed =
    "this account's allowance on this host is used for now (what it kept here within the last "
    "hour); nothing was stored, try again later";

class GuestAllowance : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The tunnel here: the callers' overlay addresses on lo are other devices.
        ASSERT_TRUE(vq::test::overlayOnLoopback({kHostVid, kB, kB2, kC, kMirror, kE, kE2}));
    }
    static void TearDownTestSuite() { vq::test::name_tunnel_interfaces(""); }

    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        AttachGate& gate = starter.gate();
        gate.reset();
        gate.setClock([this] { return nowMs; });
        gate.setLimits({kHourly, kTextAllowance});
        gate.setFreeSpaceProbe([](QString, AttachGate::Log) -> QCoro::Task<std::optional<qint64>> {
            co_return qint64(1) << 40;
        });
        roots.publicHost.reset();
        roots.publicHost.save(tmp.path() + "/pub");
        core.vidValue = kHostVid;
        core.own = vq::test::listedDevice(kHostVid, std::nullopt);
        core.own->shares = {vq::test::shareGrantTo(kB, 16, 77, "b@example.test"),
                            vq::test::shareGrantTo(kB2, 16, 77, "b@example.test"),
                            vq::test::shareGrantTo(kC, 16, 78, "c@example.test"),
                            vq::test::shareGrantTo(kE, 24, 79, "e@example.test"),
                            vq::test::shareGrantTo(kE2, 24, 79, "e@example.test")};
        core.others = {vq::test::listedDevice(kMirror, std::nullopt),
                       vq::test::listedDevice(kB, 77),
                       vq::test::listedDevice(kB2, 77),
                       vq::test::listedDevice(kC, 78),
                       vq::test::listedDevice(kE, 79),
                       vq::test::listedDevice(kE2, 79)};
        svc =
            std::make_unique<ChatService>(time, ChatService::Options{tmp.path() + "/app", &roots});
        svc->wire(&core, &starter, nullptr, &ai);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
        ASSERT_TRUE(svc->servingAddrs().contains(ulaForVid(kHostVid)));
        folder = tmp.path() + "/rooms/Plans";
        ASSERT_TRUE(QDir().mkpath(folder));
        ChatThread room(kRoom, "Plans", 1, {ChatMessage(ChatRole::user, "first", 1)});
        room.isRoom = true;
        room.folder = folder;
        room.dirLang = "en";
        room.members = {"owner@example.test", "b@example.test", "c@example.test"};
        room.memberAccounts = {{"b@example.test", 77}, {"c@example.test", 78}};
        ASSERT_TRUE(qtRun(svc->importThread(room.toJson())));
        // Written once, as any change writes it.
        ASSERT_TRUE(qtRun(svc->renameThread(kRoom, "Plans")));
    }
    void TearDown() override {
        starter.gate().reset();
        core.vidValue.reset();
        qtRun(svc->ensureServerForOverlay({}));
        qtRun(svc->settle(), 5000);
        svc.reset();
        roots.publicHost.reset();
    }
    std::unique_ptr<vq::test::RawCall> call(qint64 from, const QByteArray& target,
                                            const QByteArray& body,
                                            const QByteArray& method = "POST") {
        auto e = std::make_unique<vq::test::RawCall>(
            ulaForVid(from), ulaForVid(kHostVid),
            vq::test::request(method, target, body, method == "POST"));
        EXPECT_TRUE(e->waitDone());
        return e;
    }
    std::unique_ptr<vq::test::RawCall> say(qint64 from, const QString& text,
                                           const QString& cid = {}) {
        Json body{{"text", text.toStdString()}};
        if (!cid.isEmpty()) body["client_msg_id"] = cid.toStdString();
        if (from == kMirror) body["sender"] = "owner@example.test";
        return call(from, QByteArray("/message?id=") + kRoom,
                    QByteArray::fromStdString(body.dump()));
    }
    // Makes the calls `one(0)`, `one(1)`, ... until one is answered otherwise than 200 (at
    // most `most`): how many were taken, and the answer that ended them (none if none did).
    using Call = std::unique_ptr<vq::test::RawCall>;
    std::pair<int, Call> untilRefused(const std::function<Call(int)>& one, int most = 100) {
        for (int i = 0; i < most; ++i)
            if (Call r = one(i); r->status() != 200) return {i, std::move(r)};
        return {most, nullptr};
    }
    qint64 roomFileSize() { return QFileInfo(svc->threadsDir() + "/" + kRoom + ".json").size(); }
    qsizetype messages() { return svc->findThread(kRoom)->messages.size(); }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    vq::test::EnvGuard appDir{"CORVANE_APP_DIR", tmp.path().toUtf8() + "/appdir"};
    ManualAppTime time;
    vq::test::FakeChatCore core;
    vq::test::RecordingAi ai;
    ChatHostStarter starter;
    rooms::FolderRootPrefs roots;
    std::unique_ptr<ChatService> svc;
    QString folder;
    qint64 nowMs = 1'700'000'000'000;
};

// A member posts, from both its devices, until its account's part of the hour for text is
// used: the room's file grows by no more than that, then every post of the account is
// refused (429) with a clear error and stores nothing. Another account's member and the
// owner still post, the owner's message still starts its turn; one message longer than a
// chat message is refused at once (413). An hour later the member posts again.
TEST_F(GuestAllowance, MessagesOfAnAccountStopAtItsAllowanceAndTheOwnersNeverCount) {
    // Characters JSON writes escaped (a control character takes six bytes) count as
    // stored, so a message is charged what the room's file keeps of it.
    const QString line = QString(20 * 1024, u'x') + QString(6 * 1024, QChar(1));
    const qint64 fileBefore = roomFileSize();
    ASSERT_GT(fileBefore, 0);
    auto [stored, refused] = untilRefused([&](int i) {
        return say(i % 2 ? kB2 : kB, line, QStringLiteral("b%1").arg(i, 2, 10, QChar(u'0')));
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), 429) << refused->body().toStdString();
    EXPECT_EQ(refused->json()["error"], kUsed);
    room_api::PostMessage one;
    one.text = line;
    one.clientMsgId = QStringLiteral("b10");
    EXPECT_EQ(stored, int(kTextAllowance / one.keptBytes()));
    EXPECT_GE(stored, 5);
    // What is left takes short messages, until it is used up too.
    int shortOnes = 0;
    for (; shortOnes < 1000; ++shortOnes)
        if (say(kB, "hi", QStringLiteral("s%1").arg(shortOnes, 3, 10, QChar(u'0')))->status() !=
            200)
            break;
    EXPECT_GT(shortOnes, 0);
    EXPECT_LT(shortOnes, 1000);
    const qint64 grown = roomFileSize() - fileBefore;
    EXPECT_LE(grown, kTextAllowance);
    EXPECT_GT(grown, kTextAllowance * 9 / 10);

    // Used up: nothing more of the account is stored, from either device, however small.
    const qsizetype count = messages();
    const qint64 size = roomFileSize();
    for (const qint64 from : {kB, kB2}) {
        auto r = say(from, "hi");
        EXPECT_EQ(r->status(), 429);
        EXPECT_EQ(r->json()["error"], kUsed);
    }
    EXPECT_EQ(messages(), count);
    EXPECT_EQ(roomFileSize(), size);

    // Another account's member has an allowance of its own; a message longer than a chat
    // message is refused whole.
    auto longer =
        say(kC, QString(int(room_api::kOtherAccountMessageMax), u'y'), QStringLiteral("c1"));
    EXPECT_EQ(longer->status(), 413) << longer->body().toStdString();
    EXPECT_EQ(longer->json()["error"],
              "message too large: a message of another account keeps at most 64 KiB here; send "
              "longer text as a file");
    EXPECT_EQ(messages(), count);
    EXPECT_EQ(say(kC, "a word from C", QStringLiteral("c2"))->status(), 200);
    EXPECT_EQ(messages(), count + 1);

    // The owner's own messages never count, whatever their size: stored and answered.
    const QString big(200 * 1024, u'o');
    const qsizetype turns = ai.turns.size();
    auto own = say(kMirror, big, QStringLiteral("o1"));
    EXPECT_EQ(own->status(), 200);
    EXPECT_EQ(messages(), count + 2);
    EXPECT_EQ(svc->findThread(kRoom)->messages.last().text, big);
    ASSERT_EQ(ai.turns.size(), turns + 1);
    EXPECT_EQ(ai.turns.last().text, big);
    EXPECT_EQ(ai.turns.last().sender, std::optional<QString>("owner@example.test"));

    // Past an hour after its posts, the account posts again.
    nowMs += AttachGate::kWindowMs + 1;
    EXPECT_EQ(say(kB, "back again", QStringLiteral("b-late"))->status(), 200);
    EXPECT_EQ(svc->findThread(kRoom)->messages.last().text, "back again");
}

// The allowance is one: an upload of the account uses it for its messages too, and its
// messages for its uploads.
TEST_F(GuestAllowance, UploadsAndMessagesOfAnAccountShareOneAllowance) {
    const auto upload = [](qint64 from, const QByteArray& name, qint64 size) {
        const QByteArray bytes(size, 'u');
        auto e = std::make_unique<vq::test::RawCall>(
            ulaForVid(from), ulaForVid(kHostVid),
            vq::test::request("POST", "/upload?name=" + name + "&id=" + kRoom, bytes, true));
        EXPECT_TRUE(e->waitDone());
        return e->status();
    };
    // Nearly the hour's allowance, in a file from B's second device.
    EXPECT_EQ(upload(kB2, "big.bin", kHourly - 40 * 1024), 200);
    const qint64 account77 = (qint64(1) << 40) + 77;
    EXPECT_EQ(starter.gate().recentBytes(account77), kHourly - 40 * 1024);
    // B's message would pass the allowance: refused, though text took nothing yet.
    const qsizetype count = messages();
    auto r = say(kB, QString(60 * 1024, u'z'), QStringLiteral("b1"));
    EXPECT_EQ(r->status(), 429) << r->body().left(200).toStdString();
    EXPECT_EQ(messages(), count);
    // A short one still fits, and then the account's next upload is over the allowance
    // (the gate asks the host's user; nobody answers, so it is refused).
    EXPECT_EQ(say(kB, "short", QStringLiteral("b2"))->status(), 200);
    EXPECT_TRUE(starter.gate().overQuota(account77, 100 * 1024));
    // C's account is apart.
    EXPECT_EQ(say(kC, QString(60 * 1024, u'c'), QStringLiteral("c1"))->status(), 200);
}

// What a member writes into its own store on this host (a public host's member folder)
// counts against the same allowance: each "/new", "/restore" and "/import", from either
// of its devices, as the store writes it (a record of bare messages is charged as the
// messages it is written as). Once it is used, each is refused (429) and stores nothing;
// the owner's own restore is never counted nor refused. Restoring one room again and
// again keeps only the latest record it replaced beside it.
TEST_F(GuestAllowance, AMembersOwnStoreCountsAgainstItsAllowance) {
    const QString chats = tmp.path() + "/pub/e@example.test/.corvane/chat/chat_threads";
    const qint64 account79 = AttachGate::accountKey(79);
    const auto record = [](const QString& id, qint64 seq, qint64 bytes) {
        ChatThread t(id, "E's room", 1, {ChatMessage(ChatRole::user, QString(bytes, u'e'), 1)});
        t.isRoom = true;
        t.seq = seq;
        return QByteArray::fromStdString(t.toJson().dump());
    };
    const auto chatBytes = [&] {
        qint64 n = 0;
        for (const QFileInfo& f : QDir(chats).entryInfoList(QDir::Files | QDir::Hidden))
            n += f.size();
        return n;
    };
    const auto backups = [&](const QString& id) {
        return QDir(chats).entryList({id + ".json.bak-*"}, QDir::Files);
    };

    auto made = call(kE, "/new", R"({"room":true,"title":"E's plans"})");
    ASSERT_EQ(made->status(), 200) << made->body().toStdString();
    const QString madeId = QString::fromStdString(made->json()["id"].get<std::string>());
    const qint64 madeBytes = QFileInfo(chats + "/" + madeId + ".json").size();
    ASSERT_GT(madeBytes, 0);
    EXPECT_GE(starter.gate().recentTextBytes(account79), madeBytes);

    // One room restored again and again, a second apart: one record put aside, the last
    // one it replaced.
    const QString again = QStringLiteral("1700000000100_eeee");
    for (int n = 1; n <= 4; ++n) {
        time.setWallMs(time.nowMs() + 1000);
        auto r = call(n % 2 ? kE : kE2, "/restore", record(again, 10 * n, 1000 + n));
        ASSERT_EQ(r->status(), 200) << r->body().toStdString();
        EXPECT_EQ(r->json()["result"], n == 1 ? "restored" : "replaced");
    }
    const QStringList aside = backups(again);
    ASSERT_EQ(aside.size(), 1) << aside.join(", ").toStdString();
    QFile kept(chats + "/" + aside.first());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    const Json replaced = Json::parse(kept.readAll().toStdString());
    EXPECT_EQ(replaced["messages"][0]["text"].get<std::string>().size(), 1003u);
    // An older copy ("kept") stores nothing and counts nothing.
    const qint64 counted = starter.gate().recentTextBytes(account79);
    auto same = call(kE, "/restore", record(again, 1, 1004));
    EXPECT_EQ(same->json()["result"], "kept");
    EXPECT_EQ(starter.gate().recentTextBytes(account79), counted);

    // Records of 40 KiB each, from both devices, until the text allowance is used.
    const qint64 before = chatBytes();
    auto [stored, refused] = untilRefused([&](int i) {
        const QString id = QStringLiteral("1700000000200_e%1").arg(i, 3, 10, QChar(u'0'));
        return call(i % 2 ? kE2 : kE, i % 3 ? "/import" : "/restore", record(id, 1, 40 * 1024));
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), 429) << refused->body().toStdString();
    EXPECT_EQ(refused->json()["error"], kUsed);
    EXPECT_GE(stored, 5);
    // What is left takes small records, until it is used up too.
    const auto [small, usedUp] = untilRefused(
        [&](int i) {
            const QString id = QStringLiteral("1700000000201_e%1").arg(i, 3, 10, QChar(u'0'));
            return call(i % 2 ? kE2 : kE, "/import", record(id, 1, 10));
        },
        1000);
    EXPECT_GT(small, 0);
    EXPECT_LT(small, 1000);
    EXPECT_LE(chatBytes() - before, kTextAllowance);
    EXPECT_LE(starter.gate().recentTextBytes(account79), kTextAllowance);

    // Used up: nothing of any of the three is stored, however small.
    const QStringList files = QDir(chats).entryList(QDir::Files | QDir::Hidden);
    const QString late = QStringLiteral("1700000000300_eeee");
    struct Row {
        qint64 from;
        const char* target;
        QByteArray body;
    } rows[] = {
        {kE, "/new", R"({"room":true,"title":"one more"})"},
        {kE2, "/restore", record(late, 1, 10)},
        {kE, "/import", record(late, 1, 10)},
        {kE2, "/restore", record(again, 90, 10)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        auto r = call(row.from, row.target, row.body);
        EXPECT_EQ(r->status(), 429) << r->body().toStdString();
        EXPECT_EQ(r->json()["error"], kUsed);
    }
    EXPECT_EQ(QDir(chats).entryList(QDir::Files | QDir::Hidden), files);

    // The owner's own device restores into this device's store, whatever the size.
    const qint64 before79 = starter.gate().recentTextBytes(account79);
    const QString ownId = QStringLiteral("1700000000400_oooo");
    auto own = call(kMirror, "/restore", record(ownId, 1, 300 * 1024));
    EXPECT_EQ(own->status(), 200) << own->body().toStdString();
    EXPECT_EQ(own->json()["result"], "restored");
    EXPECT_TRUE(svc->findThread(ownId));
    EXPECT_EQ(starter.gate().recentTextBytes(account79), before79);

    // An hour later: a record of bare messages counts as the messages the store writes,
    // more than the allowance, though its body is far less.
    nowMs += AttachGate::kWindowMs + 1;
    Json bare = Json::parse(record(late, 1, 0).toStdString());
    bare["messages"] = Json::array();
    for (int i = 0; i < 20000; ++i) bare["messages"].push_back(Json::object());
    const QByteArray bareBody = QByteArray::fromStdString(bare.dump());
    ASSERT_LT(bareBody.size(), kTextAllowance / 2);
    auto amplified = call(kE, "/import", bareBody);
    EXPECT_EQ(amplified->status(), 429) << amplified->body().left(200).toStdString();
    EXPECT_FALSE(QFile::exists(chats + "/" + late + ".json"));
    // A record of the allowance's size goes again.
    EXPECT_EQ(call(kE2, "/import", record(late, 1, 40 * 1024))->status(), 200);
    EXPECT_TRUE(QFile::exists(chats + "/" + late + ".json"));
}

// What a post leaves in a room beside its message counts as the post does: the note that
// names the attachments this host does not hold (one per post, never one per repeat of
// it), and the note of a room that is not kept here (a member's copy naming another
// host), which stores no message at all.
TEST_F(GuestAllowance, NotesAPostLeavesCountWithIt) {
    QStringList missing;
    for (int i = 0; i < 150; ++i)
        missing << QStringLiteral("/nowhere/%1/").arg(i) + QString(200, u'm') + ".txt";
    const auto post = [&](qint64 from, const QByteArray& room, const QString& cid) {
        Json body{{"text", "see the files"}, {"client_msg_id", cid.toStdString()}};
        for (const QString& a : missing) body["attachments"].push_back(a.toStdString());
        return call(from, "/message?id=" + room, QByteArray::fromStdString(body.dump()));
    };
    ASSERT_EQ(post(kB, kRoom, "m1")->status(), 200);
    const qint64 size = roomFileSize();
    const qsizetype count = messages();
    EXPECT_TRUE(svc->findThread(kRoom)->messages.at(count - 2).text.contains(".txt"));
    for (int i = 0; i < 30; ++i) EXPECT_EQ(post(i % 2 ? kB2 : kB, kRoom, "m1")->status(), 200);
    EXPECT_EQ(messages(), count);
    EXPECT_EQ(roomFileSize(), size);

    // A member's copy of a room that names another host takes no message, only notes,
    // each post counted until the account's allowance is used.
    const QString chats = tmp.path() + "/pub/e@example.test/.corvane/chat/chat_threads";
    const QString copy = QStringLiteral("1700000000500_eeee");
    ChatThread t(copy, "E's copy", 1, {});
    t.isRoom = true;
    t.seq = 1;
    t.hostVid = 12345;
    t.members = {"e@example.test"};
    ASSERT_EQ(call(kE, "/restore", QByteArray::fromStdString(t.toJson().dump()))->status(), 200);
    const qint64 before = QFileInfo(chats + "/" + copy + ".json").size();
    auto [posted, refused] = untilRefused(
        [&](int i) { return post(i % 2 ? kE2 : kE, copy.toUtf8(), QStringLiteral("e%1").arg(i)); });
    EXPECT_GT(posted, 0);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), 429);
    EXPECT_LE(QFileInfo(chats + "/" + copy + ".json").size() - before, kTextAllowance);
}

// A member's device seated as a bot and taken off again, over and over: each change
// leaves a note naming the device in the room, which counts against the account's
// allowance like its messages, so the room's file grows by no more than that.
TEST_F(GuestAllowance, BotChangesOfAMemberCountWithItsMessages) {
    const std::string name(30 * 1024, 'n');
    const qint64 before = roomFileSize();
    auto [changes, refused] = untilRefused(
        [&](int i) {
            const qint64 from = i % 4 < 2 ? kB : kB2;
            Json body{{"vid", from}, {"op", i % 2 ? "remove" : "add"}, {"deviceName", name}};
            return call(from, QByteArray("/bot?id=") + kRoom,
                        QByteArray::fromStdString(body.dump()));
        },
        200);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), 429) << refused->body().toStdString();
    EXPECT_EQ(refused->json()["error"], kUsed);
    EXPECT_GT(changes, 4);
    EXPECT_LE(roomFileSize() - before, kTextAllowance);
    // The owner's own device changes bots whatever the account used.
    Json own{{"vid", kMirror}, {"op", "add"}, {"deviceName", name}};
    EXPECT_EQ(call(kMirror, QByteArray("/bot?id=") + kRoom, QByteArray::fromStdString(own.dump()))
                  ->status(),
              200);
}

// A title another account sets is kept as long as a name (every room listing sends it):
// a member's rename of the owner's room, and a room it makes in its own store, each with a
// title of 4 MB. The owner's own device names its room as it likes.
TEST_F(GuestAllowance, TitlesOfAnotherAccountAreKeptAsLongAsNames) {
    const QString longTitle = QStringLiteral("Plan \u202E") + QString(4'000'000, u'x');
    const QByteArray body =
        QByteArray::fromStdString(Json{{"title", longTitle.toStdString()}}.dump());
    const QString asName = QStringLiteral("Plan ") + QString(kNameUnits - 5, u'x');

    auto renamed = call(kB, QByteArray("/rename?id=") + kRoom, body);
    EXPECT_EQ(renamed->status(), 200) << renamed->body().left(200).toStdString();
    EXPECT_EQ(svc->findThread(kRoom)->title, asName);
    EXPECT_LT(roomFileSize(), 8 * 1024);
    // What the owner's devices list, and what a member reads of the room.
    for (const auto& [from, target] : {std::pair{kMirror, QByteArray("/threads")},
                                       std::pair{kC, QByteArray("/roommeta?id=") + kRoom}}) {
        SCOPED_TRACE(target.toStdString());
        auto listed = call(from, target, {}, "GET");
        EXPECT_EQ(listed->status(), 200);
        EXPECT_LT(listed->body().size(), 8 * 1024);
        EXPECT_TRUE(listed->body().contains(asName.toUtf8()));
    }

    auto made = call(
        kE, "/new",
        QByteArray::fromStdString(Json{{"room", true}, {"title", longTitle.toStdString()}}.dump()));
    ASSERT_EQ(made->status(), 200) << made->body().left(200).toStdString();
    auto mine = call(kE, "/threads", {}, "GET");
    ASSERT_EQ(mine->status(), 200);
    EXPECT_LT(mine->body().size(), 8 * 1024);
    const Json rooms = mine->json()["threads"];
    ASSERT_EQ(rooms.size(), 1u) << mine->body().toStdString();
    EXPECT_EQ(rooms[0]["title"], asName.toStdString());

    const QString ownTitle = QStringLiteral("Plans for the whole year ") + QString(200, u'y');
    auto own = call(kMirror, QByteArray("/rename?id=") + kRoom,
                    QByteArray::fromStdString(Json{{"title", ownTitle.toStdString()}}.dump()));
    EXPECT_EQ(own->status(), 200);
    EXPECT_EQ(svc->findThread(kRoom)->title, ownTitle);
}

}  // namespace
}  // namespace guest_allowance_test
