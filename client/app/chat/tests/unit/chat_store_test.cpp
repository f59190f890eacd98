// The chat store on a small application directory: binding and loading, the settings
// file, the list files, the thread files that do not load, the order of threads, the
// files' modes, read state, and creating threads and rooms in the room tree.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/store_files.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace {

using namespace vq::app;
using vq::test::arrange;
using vq::test::FakeChatCore;
using vq::test::qtRun;

class ChatStore : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        svc->wire(&core, nullptr, nullptr, nullptr);
    }
    QString account(qint64 a = 42) const { return tmp.path() + "/chat/" + QString::number(a); }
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
    void bind(qint64 a = 42) { ASSERT_TRUE(qtRun(svc->bindAccount(a))); }
    QStringList ids() const {
        QStringList out;
        for (const auto& t : svc->threads()) out << t->id;
        return out;
    }
    QByteArray thread(const char* id, qint64 updatedAt, qint64 humanAt = 0) {
        ChatThread t(id, "x", updatedAt, {ChatMessage(ChatRole::user, "hi", 1)});
        t.humanAt = humanAt;
        return QByteArray::fromStdString(t.toJson().dump());
    }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    FakeChatCore core;
    std::unique_ptr<ChatService> svc;
};

TEST_F(ChatStore, LoadsTheThreadsThatReadAndSkipsTheRest) {
    const QString dir = account() + "/chat_threads/";
    put(dir + "a.json", thread("a", 10));
    put(dir + "broken.json", "{\"id\":");
    put(dir + "notes.txt", thread("n", 10));
    put(dir + "evil.json", R"({"id":"../x","title":"t"})");
    put(dir + "wrongtype.json", R"({"id":"w","seq":"1"})");
    bind();
    EXPECT_EQ(ids(), QStringList{"a"});
    EXPECT_EQ(svc->currentThreadId(), "a");
    // The unreadable file stays until a thread of that id is written again.
    EXPECT_TRUE(QFile::exists(dir + "broken.json"));
}

// The load tells which rooms this device's bot serves in from the rooms themselves.
TEST_F(ChatStore, TheLoadRefreshesTheRoomBotCache) {
    ChatThread mine("R1", "mine", 1, {}), other("R2", "other", 1, {});
    mine.isRoom = other.isRoom = true;
    mine.bots = {RoomBot{5, "me@x.test", "here", "mine"}};
    other.bots = {RoomBot{9, "b@x.test", "there", "mine"}};
    put(account() + "/chat_threads/R1.json", QByteArray::fromStdString(mine.toJson().dump()));
    put(account() + "/chat_threads/R2.json", QByteArray::fromStdString(other.toJson().dump()));
    put(account() + "/chat_config.json", R"({"roomBotRooms": ["R2"]})");
    bind();
    EXPECT_EQ(svc->config().roomBotRooms, QStringList{"R1"});
}

TEST_F(ChatStore, BindingTwiceLoadsOnceAndAnotherAccountEmptiesTheList) {
    put(account(42) + "/chat_threads/a.json", thread("a", 10));
    ASSERT_TRUE(qtRun(svc->bindAccount(std::nullopt)));
    EXPECT_FALSE(svc->loaded());
    // Two ticks that bind at once load the account once.
    auto first = svc->bindAccount(42);
    auto second = svc->bindAccount(42);
    ASSERT_TRUE(qtRun(std::move(first)));
    ASSERT_TRUE(qtRun(std::move(second)));
    EXPECT_EQ(ids(), QStringList{"a"});
    bind(42);
    EXPECT_EQ(ids(), QStringList{"a"});
    bind(43);
    EXPECT_TRUE(ids().isEmpty());
    EXPECT_TRUE(QFileInfo(account(43)).isDir());
}

// What the screens keep per room (the composers' drafts) goes when the rooms do: the
// service says so when another account binds and at log-out, not when the same one
// binds again.
TEST_F(ChatStore, LettingTheRoomsGoIsSaid) {
    bind(42);
    QSignalSpy cleared(svc.get(), &ChatService::cleared);
    bind(42);
    EXPECT_EQ(cleared.size(), 0);
    bind(43);
    EXPECT_EQ(cleared.size(), 1);
    ASSERT_TRUE(qtRun(svc->clearForLogout()));
    EXPECT_EQ(cleared.size(), 2);
}

TEST_F(ChatStore, SettingsStopAtTheFirstBadValue) {
    put(account() + "/chat_config.json",
        R"({"remoteHost":"fd2f::1","remoteHostVid":"7","remoteHostName":"mac-b","publicHost":true,)"
        R"("aiEngine":"codex"})");
    bind();
    EXPECT_EQ(svc->config().remoteHost, "fd2f::1");
    EXPECT_FALSE(svc->config().remoteHostVid);
    EXPECT_FALSE(svc->config().remoteHostName);
    EXPECT_FALSE(svc->config().publicHost);
    EXPECT_EQ(svc->config().aiEngine, "claude");
    EXPECT_TRUE(svc->isClient());

    ChatConfig c;
    EXPECT_TRUE(c.apply(
        Json::parse(R"({"aiEngine":"gpt-9","aiAssistRooms":{"r":true,"s":1},)"
                    R"("aiCoopRooms":{"r":5},"lastBotVid":3.7,"roomBotRooms":["r","r"]})")));
    EXPECT_EQ(c.aiEngine, "claude");
    EXPECT_EQ(c.aiAssistOf("s"), false);
    EXPECT_EQ(
        c.toJson().dump(),
        R"({"remoteHost":null,"remoteHostVid":null,"remoteHostName":null,"borrowedEngine":false,)"
        R"("hostServing":false,"publicHost":false,"publicHostAllowExec":false,"hostPickedBy":null,)"
        R"("roomBotRooms":["r"],"aiAssistRooms":{"r":true,"s":false},"aiCoopRooms":{"r":"5"},)"
        R"("aiEngine":"claude","customAiCommand":"","lastBotVid":3})");
}

TEST_F(ChatStore, ListFilesKeepTheGoodPrefixAndDropBindingsWithoutHost) {
    put(account() + "/guest_rooms.json",
        R"([{"roomId":"r1","hostVid":7},{"roomId":"r0","hostVid":0},{"roomId":"","hostVid":3},)"
        R"({"roomId":"r2","hostVid":8},{"roomId":5},{"roomId":"r3","hostVid":9}])");
    put(account() + "/chat_outbox.json",
        R"([{"threadId":"t","cid":"c","text":"w","ts":1},{"ts":"x"}])");
    bind();
    ASSERT_EQ(svc->guestRooms().size(), 2);
    EXPECT_EQ(svc->guestRooms()[0].roomId, "r1");
    EXPECT_EQ(svc->guestRooms()[1].roomId, "r2");
    EXPECT_TRUE(svc->isGuestRoom("r2"));
    ASSERT_EQ(svc->outbox().size(), 1);
}

TEST_F(ChatStore, ThreadsRankByHumanTimeWhenThereIsOne) {
    const QString dir = account() + "/chat_threads/";
    put(dir + "human.json", thread("human", 120, 100));
    put(dir + "plain.json", thread("plain", 110));
    put(dir + "old.json", thread("old", 50));
    bind();
    EXPECT_EQ(ids(), (QStringList{"plain", "human", "old"}));
}

TEST_F(ChatStore, AiAssistByRoomShape) {
    bind();
    ChatThread plain("p", "x", 0, {});
    ChatThread solo("s", "x", 0, {});
    solo.isRoom = true;
    solo.members = {"a@x"};
    ChatThread pair = solo;
    pair.id = "two";
    pair.members = {"a@x", "b@x"};
    ChatThread guest = solo;
    guest.id = "g";
    guest.guestHostVid = 7;
    ChatThread stored = pair;
    stored.id = "stored";
    EXPECT_TRUE(svc->aiAssistFor(plain));
    EXPECT_TRUE(svc->aiAssistFor(solo));
    EXPECT_FALSE(svc->aiAssistFor(pair));
    EXPECT_FALSE(svc->aiAssistFor(guest));
    ASSERT_TRUE(qtRun(svc->setAiAssist("stored", true)));
    EXPECT_TRUE(svc->aiAssistFor(stored));
}

TEST_F(ChatStore, FoldersArePrivateAndFilesToo) {
    bind();
    const auto id =
        qtRun(svc->createThreadReturningId("", 0, "", std::nullopt, false, std::nullopt));
    ASSERT_TRUE(id);
    ASSERT_TRUE(qtRun(svc->setPublicHost(true)));
    auto mode = [](const QString& p) {
        struct stat st {};
        return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    EXPECT_EQ(mode(tmp.path() + "/chat"), 0700);
    EXPECT_EQ(mode(account()), 0700);
    EXPECT_EQ(mode(account() + "/chat_threads"), 0700);
    EXPECT_EQ(mode(account() + "/chat_threads/" + *id + ".json"), 0600);
    EXPECT_EQ(mode(account() + "/chat_config.json"), 0600);
    // Nothing but the files themselves is left behind by the writer.
    EXPECT_EQ(QDir(account() + "/chat_threads").entryList(QDir::Files), QStringList{*id + ".json"});
}

TEST_F(ChatStore, ReadStateOfAHoldingDevice) {
    ChatThread room(
        "room", "x", 10,
        {ChatMessage(ChatRole::user, "a", 1), ChatMessage(ChatRole::assistant, "b", 2)});
    room.isRoom = true;
    put(account() + "/chat_threads/room.json", QByteArray::fromStdString(room.toJson().dump()));
    put(account() + "/chat_threads/plain.json", thread("plain", 5));
    bind();
    // Threads without a stored state count as read, and the states are saved 300 ms later.
    EXPECT_EQ(svc->findThread("room")->unreadCount(), 0);
    EXPECT_EQ(svc->readCountOfId("plain", ""), 1);
    time.advance(299);
    QCoreApplication::processEvents();
    EXPECT_FALSE(QFile::exists(account() + "/chat_read_state.json"));
    time.advance(1);
    ASSERT_TRUE(
        vq::test::qtWaitFor([&] { return QFile::exists(account() + "/chat_read_state.json"); }));

    const QString self = core.emailValue;
    EXPECT_FALSE(svc->setRead("plain", 1));  // equal
    EXPECT_FALSE(svc->setRead("plain", 0));  // below
    EXPECT_FALSE(svc->setRead("missing", 5));
    EXPECT_FALSE(svc->setRead("plain", -1));
    EXPECT_TRUE(svc->setRead("room", 2, "guest@example.test"));
    EXPECT_EQ(svc->readCountOfId("room", "guest@example.test"), 2);
    EXPECT_EQ(svc->findThread("room")->sharedReadCount, -1);  // another member's read
    arrange(svc->findThread("room")).aiDone = true;
    EXPECT_FALSE(svc->setRead("room", 0, self, true));  // opened: the mark goes all the same
    EXPECT_FALSE(svc->findThread("room")->aiDone);
    EXPECT_TRUE(svc->setRead("room", 2, self));
    EXPECT_EQ(svc->findThread("room")->sharedReadCount, 2);

    // The saved states come back as the shared read counts.
    time.advance(300);
    ASSERT_TRUE(vq::test::qtWaitFor(
        [&] { return read(account() + "/chat_read_state.json").contains("guest"); }));
    bind(43);
    bind(42);
    EXPECT_EQ(svc->findThread("room")->sharedReadCount, 2);
    EXPECT_EQ(svc->findThread("room")->readMark, 0);
    EXPECT_EQ(svc->readCountOfId("room", "guest@example.test"), 2);
}

TEST_F(ChatStore, BumpKeepsTheDoneMarkOfAnAnswer) {
    bind();
    auto t = std::make_shared<ChatThread>(
        "t", "x", 0, QList<ChatMessage>{ChatMessage(ChatRole::assistant, "a", 1)});
    t->aiDone = true;
    svc->store().editUnsaved(*t);
    EXPECT_TRUE(t->aiDone);
    EXPECT_EQ(t->seq, 1);
    t->messages.append(ChatMessage(ChatRole::user, "q", 2));
    svc->store().editUnsaved(*t);
    EXPECT_FALSE(t->aiDone);
}

TEST_F(ChatStore, NewRoomsSitAtDepthTwoAtMost) {
    bind();
    auto make = [&](std::optional<QString> parent, bool room, std::optional<QString> title = {}) {
        return *qtRun(svc->createThreadReturningId("mac-b", 9, "", parent, room, title));
    };
    const QString top = make(std::nullopt, true, QStringLiteral("Top"));
    const QString one = make(top, true, QStringLiteral("One"));
    const QString two = make(one, true, QStringLiteral("Two"));
    const QString plain = make(std::nullopt, false, QStringLiteral("ignored"));
    EXPECT_EQ(svc->roomDepthOf(two), 2);
    struct Case {
        std::optional<QString> parent;
        std::optional<QString> want;
    } cases[] = {{top, top},
                 {one, one},
                 {two, one},
                 {plain, std::nullopt},
                 {QStringLiteral("missing"), std::nullopt},
                 {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        const QString id = make(c.parent, true, QStringLiteral("R"));
        EXPECT_EQ(svc->findThread(id)->parentId, c.want) << c.parent.value_or("-").toStdString();
    }

    const auto p = svc->findThread(plain);
    EXPECT_EQ(p->title, QString::fromUtf8("새 대화"));
    EXPECT_FALSE(p->isRoom);
    const auto r = svc->findThread(top);
    EXPECT_TRUE(r->onboarded);
    EXPECT_TRUE(r->folderPending);
    EXPECT_EQ(r->members, QStringList{core.emailValue});
    EXPECT_EQ(r->bots, (QList<RoomBot>{{5, core.emailValue, "mac-a", "mine"}}));
    EXPECT_EQ(r->hostVid, 5);
    EXPECT_EQ(r->hostName, "mac-a");
    EXPECT_EQ(r->dirLang, "en");
    const auto unnamed =
        svc->findThread(make(std::nullopt, true, QString::fromUtf8(" 새 프로젝트 ")));
    EXPECT_EQ(unnamed->title, QString::fromUtf8("새 프로젝트"));
    EXPECT_FALSE(unnamed->onboarded);
    core.lang = vq::AppLang::ko;
    EXPECT_EQ(svc->findThread(make(std::nullopt, true))->dirLang, "ko");
    EXPECT_EQ(
        svc->findThread(*qtRun(svc->createThreadReturningId("", 0, "en", std::nullopt, true, {})))
            ->dirLang,
        "en");
}

TEST_F(ChatStore, DepthStopsAtLoopsAndAtEleven) {
    QByteArray chain;
    for (int i = 0; i <= 12; ++i) {
        ChatThread t(QString("c%1").arg(i), "x", 0, {});
        t.isRoom = true;
        if (i > 0) t.parentId = QString("c%1").arg(i - 1);
        put(account() + QString("/chat_threads/c%1.json").arg(i),
            QByteArray::fromStdString(t.toJson().dump()));
    }
    for (const char* id : {"l1", "l2"}) {
        ChatThread t(id, "x", 0, {});
        t.parentId = QString(id) == "l1" ? "l2" : "l1";
        put(account() + "/chat_threads/" + id + ".json",
            QByteArray::fromStdString(t.toJson().dump()));
    }
    bind();
    EXPECT_EQ(svc->roomDepthOf("c12"), 11);
    EXPECT_EQ(svc->roomDepthOf("c3"), 3);
    EXPECT_EQ(svc->roomDepthOf("l1"), 2);
    EXPECT_EQ(svc->roomDepthOf("missing"), 0);
}

TEST_F(ChatStore, RenameAndDeleteOnTheHoldingDevice) {
    bind();
    const QString id = *qtRun(svc->createThreadReturningId("", 0, "", std::nullopt, true, {}));
    ASSERT_TRUE(qtRun(svc->renameThread(id, "  Named  ")));
    EXPECT_EQ(svc->findThread(id)->title, "Named");
    EXPECT_TRUE(svc->findThread(id)->onboarded);
    EXPECT_TRUE(read(account() + "/chat_threads/" + id + ".json").contains("\"Named\""));
    ASSERT_TRUE(qtRun(svc->deleteThread(id)));
    EXPECT_FALSE(svc->findThread(id));
    EXPECT_FALSE(QFile::exists(account() + "/chat_threads/" + id + ".json"));
    ASSERT_TRUE(qtRun(svc->settle()));
    EXPECT_EQ(core.talkDeleted, QStringList{id});
    // An id that could name a file elsewhere deletes nothing.
    put(tmp.path() + "/chat/42/x.json", "keep");
    ASSERT_TRUE(qtRun(svc->deleteThread("../x")));
    EXPECT_TRUE(QFile::exists(tmp.path() + "/chat/42/x.json"));
}

}  // namespace
