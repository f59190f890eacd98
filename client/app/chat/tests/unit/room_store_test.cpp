// The room store on a bound service with its real files: an edit is one change (seq,
// time, one notice, the file), an edit of a thread the list let go writes nothing, a
// change between writes is told at once and written with the next edit, and the
// service's own steps change a thread through it as they always have.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace {

using namespace vq::app;
using vq::test::FakeChatCore;
using vq::test::qtRun;

class RoomStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        time.setWallMs(1'000'000);
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        svc->wire(&core, nullptr, nullptr, nullptr);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        ASSERT_TRUE(qtRun(svc->importThread(
            ChatThread("t1", "x", 5, {ChatMessage(ChatRole::user, "hi", 1)}).toJson())));
    }
    // The thread as its file holds it (nothing when there is no file).
    std::optional<ChatThread> onDisk(const QString& id) const {
        QFile f(tmp.path() + "/chat/42/chat_threads/" + id + ".json");
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        return ChatThread::fromJson(Json::parse(f.readAll().toStdString()));
    }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    FakeChatCore core;
    std::unique_ptr<ChatService> svc;
};

TEST_F(RoomStoreTest, AnEditIsOneChangeToldOnceAndWritten) {
    const qint64 seq = svc->findThread("t1")->seq;
    time.advance(7'000);
    QSignalSpy told(svc.get(), &ChatService::changed);
    const auto done = qtRun(svc->store().edit(QStringLiteral("t1"), [](ChatThread& t) {
        t.messages.append(ChatMessage(ChatRole::assistant, "answer", 2));
    }));
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    const ThreadPtr t = svc->findThread("t1");
    EXPECT_EQ(t->seq, seq + 1);
    EXPECT_EQ(t->updatedAt, 1'007);
    EXPECT_EQ(told.count(), 1);
    const auto stored = onDisk("t1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->seq, seq + 1);
    ASSERT_EQ(stored->messages.size(), 2);
    EXPECT_EQ(stored->messages.last().text, "answer");
}

TEST_F(RoomStoreTest, AThreadTheListLetGoIsNotWrittenAgainById) {
    const ThreadPtr held = svc->findThread("t1");
    ASSERT_TRUE(qtRun(svc->deleteThread("t1")));
    ASSERT_FALSE(onDisk("t1"));
    bool ran = false;
    const auto done =
        qtRun(svc->store().edit(QStringLiteral("t1"), [&](ChatThread&) { ran = true; }));
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(onDisk("t1"));
}

TEST_F(RoomStoreTest, AChangeBetweenWritesIsToldNowAndWrittenWithTheNextEdit) {
    const ThreadPtr t = svc->findThread("t1");
    const qint64 seq = t->seq;
    QSignalSpy told(svc.get(), &ChatService::changed);
    EXPECT_TRUE(svc->store().editUnsaved(QStringLiteral("t1"),
                                         [](ChatThread& r) { r.title = QStringLiteral("live"); }));
    EXPECT_FALSE(svc->store().editUnsaved(QStringLiteral("none")));
    EXPECT_EQ(told.count(), 1);
    EXPECT_EQ(t->seq, seq + 1);
    EXPECT_EQ(onDisk("t1")->title, "x");
    ASSERT_TRUE(qtRun(svc->store().edit(t)));
    EXPECT_EQ(onDisk("t1")->title, "live");
    EXPECT_EQ(onDisk("t1")->seq, seq + 2);
}

// What the service's own steps do to a thread, each through the store: how far seq moves
// (a highlight or a backfill is no news), how often the screens are told, what the file
// holds when the step has ended.
TEST_F(RoomStoreTest, TheServiceStepsChangeAThreadOnceEachAndWriteIt) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<>(ChatService&)> step;
        qint64 seqMoves;
        int told;
        std::function<bool(const ChatThread&)> onDisk;
    };
    const QList<Case> cases{
        {"a message sent", [](ChatService& s) { return s.send(QStringLiteral("sent")); }, 1, 4,
         [](const ChatThread& t) {
             return t.messages.last().text == u"sent" && t.humanAt == 1'007;
         }},
        {"a message posted",
         [](ChatService& s) {
             return s.runTurnInThread(QStringLiteral("t1"), QStringLiteral("posted"), {},
                                      QStringLiteral("c-1"), 0, std::nullopt, false);
         },
         1, 2,
         [](const ChatThread& t) {
             return t.messages.last().text == u"posted" && t.messages.last().clientMsgId == u"c-1";
         }},
        {"a passage highlighted",
         [](ChatService& s) {
             return s.toggleHighlight(QStringLiteral("t1"), 0, QStringLiteral("hi"));
         },
         0, 1,
         [](const ChatThread& t) { return t.messages.first().highlights == QStringList{"hi"}; }},
        {"a thread renamed",
         [](ChatService& s) {
             return s.renameThread(QStringLiteral("t1"), QStringLiteral("named"));
         },
         1, 2, [](const ChatThread& t) { return t.title == u"named" && t.onboarded; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        svc.reset();
        ASSERT_TRUE(QDir(tmp.path()).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(tmp.path()));
        SetUp();
        ASSERT_TRUE(qtRun(svc->selectThread(QStringLiteral("t1"))));
        const ThreadPtr t = svc->findThread("t1");
        const qint64 seq = t->seq;
        const qint64 updated = t->updatedAt;
        time.advance(7'000);
        QSignalSpy told(svc.get(), &ChatService::changed);
        ASSERT_TRUE(qtRun(c.step(*svc)));
        EXPECT_EQ(t->seq, seq + c.seqMoves);
        EXPECT_EQ(t->updatedAt, c.seqMoves ? 1'007 : updated);
        EXPECT_EQ(told.count(), c.told);
        const auto stored = onDisk("t1");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->seq, t->seq);
        EXPECT_TRUE(c.onDisk(*stored));
    }
}

}  // namespace
