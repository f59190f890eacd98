// What a client does with what its host sends, without a host: the list merge as a
// table, the merge of a thread with the outbox and the fork notice, replicas that only
// grow, the clean-up of interrupted writes, and the replica standing in for the host.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/mirror_list.h"
#include "chat/store_files.h"
#include "chat/tests/chat_test_fakes.h"
#include "chat/wire_marker.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace mirror_store_test {
namespace {

using namespace vq::app;
using vq::test::FakeChatCore;
using vq::test::qtRun;

Json entry(const char* id, const char* title, qint64 msgs, qint64 updatedAt = 10) {
    return Json{{"id", id}, {"title", title}, {"updatedAt", updatedAt}, {"msgs", msgs}};
}

std::shared_ptr<ChatThread> light(const char* id, const char* title) {
    auto t = std::make_shared<ChatThread>(id, title, 10, QList<ChatMessage>());
    t->hostMsgCount = 1;
    return t;
}

// A store holding `threads`, in their order.
std::unique_ptr<RoomStore> storeOf(const QList<std::shared_ptr<ChatThread>>& threads) {
    auto store = std::make_unique<RoomStore>(RoomStore::Hooks{});
    for (const auto& t : threads) store->add(t);
    return store;
}

TEST(MirrorList, ThePollLeavesTheOpenThreadToItsLongPoll) {
    QList<std::shared_ptr<ChatThread>> held{light("open", "Open"), light("other", "Other"),
                                            light("gone", "Gone"), light("guest", "Guest")};
    held[3]->guestHostVid = 99;
    const auto store = storeOf(held);
    const QList<ThreadPtr>& threads = store->all();
    Json first = entry("open", "Renamed", 4, 20);
    first["read"] = 2;
    Json room = entry("new", "New room", 3);
    room.update(Json{{"room", true},
                     {"parent", "open"},
                     {"hostVid", 5},
                     {"botVids", {5, 7}},
                     {"membersN", 2},
                     {"lastRole", "assistant"},
                     {"read", 1}});
    const Json answer{{"threads",
                       {first, entry("other", "Other 2", 4, 20), room, entry("../evil", "x", 1),
                        entry("", "x", 1)}},
                      {"engine", "Codex"},
                      {"engineId", "codex"}};
    const ListMergeResult r =
        mergeThreadList(*store, answer, ListMerge::poll, QStringLiteral("open"));
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.engine, "Codex");
    EXPECT_EQ(r.engineId, "codex");
    QStringList ids;
    for (const auto& t : threads) ids << t->id;
    // Deleted on the host: gone; a guest room is not the host's to list; bad ids skipped.
    EXPECT_EQ(ids, (QStringList{"open", "other", "guest", "new"}));
    EXPECT_EQ(threads[0]->title, "Open");
    EXPECT_EQ(threads[0]->hostMsgCount, 1);
    EXPECT_EQ(threads[0]->sharedReadCount, 2);  // the read count comes anyway
    EXPECT_EQ(threads[1]->title, "Other 2");
    EXPECT_EQ(threads[1]->hostMsgCount, 4);
    EXPECT_EQ(threads[1]->updatedAt, 20);
    const ChatThread& n = *threads[3];
    EXPECT_TRUE(n.isRoom);
    EXPECT_EQ(n.parentId, "open");
    EXPECT_EQ(n.hostVid, 5);
    EXPECT_EQ(n.botVids, (QList<qint64>{5, 7}));
    EXPECT_EQ(n.membersN, 2);
    EXPECT_EQ(n.unreadCount(), 2);
    EXPECT_TRUE(n.lastVisibleIsAssistant());

    // Nothing new: nothing changed.
    const auto same = storeOf({light("a", "A")});
    EXPECT_FALSE(mergeThreadList(*same, Json{{"threads", {entry("a", "A", 1)}}}, ListMerge::poll,
                                 std::nullopt)
                     .changed);
}

TEST(MirrorList, TheFetchTakesAllAndCountsNewThreadsRead) {
    const auto store = storeOf({light("open", "Open")});
    const QList<ThreadPtr>& threads = store->all();
    Json withRead = entry("seen", "Seen", 3);
    withRead["read"] = 1;
    Json en = entry("en", "English", 5);
    en.update(Json{{"room", true}, {"dirLang", "en"}});
    mergeThreadList(
        *store,
        Json{{"threads", {entry("open", "Renamed", 2), entry("fresh", "Fresh", 4), withRead, en}}},
        ListMerge::fetch, QStringLiteral("open"));
    ASSERT_EQ(threads.size(), 4);
    EXPECT_EQ(threads[0]->title, "Renamed");
    EXPECT_EQ(threads[1]->unreadCount(), 0);  // first seen here, no "read": not news
    EXPECT_EQ(threads[2]->unreadCount(), 2);
    EXPECT_EQ(threads[3]->dirLang, "en");
    EXPECT_EQ(threads[3]->unreadCount(), 0);
}

TEST(MirrorList, AnswersThatDoNotReadRemoveNothing) {
    for (const char* text :
         {R"([])", R"({"threads":{}})", R"({"threads":[5]})",
          R"({"threads":[{"id":"a","title":7}]})", R"({"threads":[{"id":"a","msgs":"3"}]})",
          R"({"threads":[{"id":"a","botVids":["x"]}]})"}) {
        const auto store = storeOf({light("keep", "Keep")});
        EXPECT_THROW(mergeThreadList(*store, Json::parse(text), ListMerge::poll, std::nullopt),
                     json::FieldError)
            << text;
        EXPECT_EQ(store->all().size(), 1) << text;
    }
}

// A client whose host refuses at once (nothing listens on its port).
class MirrorStore : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        closedHost = QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
    }
    QString account() const { return tmp.path() + "/chat/42"; }
    void put(const QString& path, const QByteArray& bytes) {
        ASSERT_TRUE(ensurePrivateDir(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    static QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void bindClient() {
        put(account() + "/chat_config.json",
            QByteArray::fromStdString(Json{{"remoteHost", closedHost.toStdString()}}.dump()));
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        svc->wire(&core, nullptr, nullptr, nullptr);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        ASSERT_TRUE(svc->isClient());
    }
    static Json roomJson(const char* id, qint64 seq, int messages) {
        ChatThread t(id, "Room", 10, {});
        t.isRoom = true;
        t.hostVid = 5;
        t.seq = seq;
        for (int i = 0; i < messages; ++i)
            t.messages.append(ChatMessage(ChatRole::user, QString::number(i), i));
        return t.toJson(true);
    }

    QTemporaryDir tmp;
    QString closedHost;
    ManualAppTime time;
    FakeChatCore core;
    std::unique_ptr<ChatService> svc;
};

TEST_F(MirrorStore, OutboxMessagesShowOnceAndPendingUntilTheHostHoldsThem) {
    const QList<ChatQuote> quote{{"AI", "earlier", true}};
    const Json outbox = Json::array(
        {OutboxEntry{"r", "c1", "first", 100, {}, std::nullopt, std::nullopt}.toJson(),
         OutboxEntry{"r", "c2", encodeWire("second", quote, false), 101, {}, "me@x", std::nullopt}
             .toJson(),
         OutboxEntry{"other", "c3", "elsewhere", 102, {}, std::nullopt, std::nullopt}.toJson()});
    put(account() + "/chat_outbox.json", QByteArray::fromStdString(outbox.dump()));
    bindClient();
    Json host = roomJson("r", 3, 1);
    ChatMessage delivered(ChatRole::user, "first", 100);
    delivered.clientMsgId = "c1";
    host["messages"].push_back(delivered.toJson());
    svc->mirror().applyThread(host);
    const auto r = svc->findThread("r");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->messages.size(), 3);
    EXPECT_EQ(r->messages[1].clientMsgId, "c1");
    EXPECT_FALSE(r->messages[1].pending);
    EXPECT_EQ(r->messages[2].text, "second");
    EXPECT_EQ(r->messages[2].quotes, quote);
    EXPECT_EQ(r->messages[2].clientMsgId, "c2");
    EXPECT_EQ(r->messages[2].ts, 101);
    EXPECT_TRUE(r->messages[2].pending);
    EXPECT_EQ(svc->pendingMessageCount(), 1);
    // A client keeps what its host sent.
    ASSERT_TRUE(qtRun(svc->settle()));
    EXPECT_TRUE(QFile::exists(account() + "/replicas/r.json"));
}

TEST_F(MirrorStore, ARoomThisDeviceAlsoHeldIsSetAsideAndNoticedOnce) {
    put(account() + "/replicas/r.json", QByteArray::fromStdString(roomJson("r", 2, 1).dump()));
    put(account() + "/chat_threads/r.json", QByteArray::fromStdString(roomJson("r", 9, 4).dump()));
    time.setWallMs(QDateTime(QDate(2026, 12, 12), QTime(22, 41, 5, 300)).toMSecsSinceEpoch());
    bindClient();
    const QString aside = account() + "/chat_threads/r.json.fork-2026-12-12-2241";
    EXPECT_TRUE(QFile::exists(aside));
    EXPECT_FALSE(QFile::exists(account() + "/chat_threads/r.json"));
    EXPECT_TRUE(core.logged(QString::fromUtf8("§6bb.2 fork 격리: 방 r 로컬 원본을 ") + aside +
                            QString::fromUtf8(" 로 옮김 — 화면은 호스트 미러를 쓴다")));
    const QString notice = QString::fromUtf8(
        "ℹ️ 이 기기에 이 방의 로컬 사본이 따로 남아 있어 "
        "격리했습니다(지우지 "
        "않았습니다). "
        "화면은 "
        "호스트의 원본을 보여 줍니다.");
    auto notices = [&] {
        int n = 0;
        for (const auto& m : svc->findThread("r")->messages) n += m.text == notice;
        return n;
    };
    // The screens hear of the room with the notice in it.
    int toldWithNotice = 0;
    QObject::connect(svc.get(), &ChatService::changed, [&] {
        if (svc->findThread("r") && notices() == 1) ++toldWithNotice;
    });
    svc->mirror().applyThread(roomJson("r", 3, 2));
    EXPECT_EQ(notices(), 1);
    EXPECT_GE(toldWithNotice, 1);
    // It is this device's own: the seq stays the host's (the next long poll asks from it),
    // and no file of the room is written here, which the next start would set aside again.
    EXPECT_EQ(svc->findThread("r")->seq, 3);
    ASSERT_TRUE(qtRun(svc->settle()));
    EXPECT_FALSE(QFile::exists(account() + "/chat_threads/r.json"));
    EXPECT_FALSE(read(account() + "/replicas/r.json").contains("격리했습니다"));
    svc->mirror().applyThread(roomJson("r", 4, 3));
    EXPECT_EQ(notices(), 0);  // shown once, at the first merge: the host's copy replaced it
    EXPECT_TRUE(QFile::exists(aside));
    ASSERT_TRUE(qtRun(svc->settle()));
}

TEST_F(MirrorStore, ReplicasOnlyGrowAndKeepNoApprovals) {
    bindClient();
    Json eleven = roomJson("r", 11, 40);
    eleven["approvals"] = Json::array({Json{{"id", "a1"}, {"tool", "Bash"}}});
    ASSERT_TRUE(qtRun(svc->mirror().replicas().save(eleven)));
    const QString file = account() + "/replicas/r.json";
    EXPECT_FALSE(read(file).contains("approvals"));
    EXPECT_EQ(Json::parse(read(file).toStdString())["messages"].size(), 40u);

    ASSERT_TRUE(qtRun(svc->mirror().replicas().save(roomJson("r", 12, 30))));
    EXPECT_EQ(Json::parse(read(file).toStdString())["messages"].size(), 40u);
    EXPECT_TRUE(core.logged(
        QString::fromUtf8("§0e 사본 거부: 방 r 메시지 40→30 감소 스냅샷(seq 12) — 사본 유지")));

    Json same = roomJson("r", 11, 41);
    same["title"] = "Same seq";
    ASSERT_TRUE(qtRun(svc->mirror().replicas().save(same)));
    EXPECT_FALSE(read(file).contains("Same seq"));

    ASSERT_TRUE(qtRun(svc->mirror().replicas().save(roomJson("r", 13, 41))));
    EXPECT_EQ(svc->mirror().replicas().markOf("r")->seq, 13);
    EXPECT_EQ(svc->mirror().replicas().markOf("r")->count, 41);
    // An id from a host names a file only when it could name a thread.
    ASSERT_TRUE(qtRun(svc->mirror().replicas().save(Json{{"id", "../x"}, {"seq", 1}})));
    EXPECT_FALSE(QFile::exists(account() + "/x.json"));
}

TEST_F(MirrorStore, InterruptedWritesGoAtLoadAndTheReplicaStandsInForTheHost) {
    put(account() + "/replicas/r.json", QByteArray::fromStdString(roomJson("r", 7, 2).dump()));
    put(account() + "/replicas/r.json.77.3.tmp", "{\"id\":\"r\",\"seq\":99");
    put(account() + "/replicas/other.json", QByteArray::fromStdString(roomJson("x", 4, 1).dump()));
    bindClient();
    EXPECT_FALSE(QFile::exists(account() + "/replicas/r.json.77.3.tmp"));
    ASSERT_TRUE(svc->mirror().replicas().markOf("r"));
    EXPECT_EQ(svc->mirror().replicas().markOf("r")->seq, 7);
    EXPECT_EQ(svc->mirror().replicas().markOf("r")->count, 2);

    // The host does not answer: selecting the room fills it from the replica.
    ASSERT_TRUE(qtRun(svc->selectThread("r")));
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return svc->findThread("r") != nullptr; }));
    EXPECT_EQ(svc->findThread("r")->messages.size(), 2);
    EXPECT_TRUE(core.logged(
        QString::fromUtf8("§0e 8 방 r — 호스트 불달, 사본으로 화면을 채움(메시지 2, seq 7)")));
    // A replica filed under another thread's name never stands in for it.
    EXPECT_FALSE(*qtRun(svc->mirror().replicas().seed("other")));
    // Nor does it overwrite a thread that has messages.
    EXPECT_FALSE(*qtRun(svc->mirror().replicas().seed("r")));
    svc->stopMirror();
    time.advance(2000);
    ASSERT_TRUE(qtRun(svc->settle()));
}

}  // namespace
}  // namespace mirror_store_test
