// Sending on a small store: the wants-AI decision (quotes, AI assist, a bot named in a
// room), a busy thread, no current thread, the composer's quotes and highlights; on a
// client against a qhttp host on loopback: the outbox when no answer comes, the "⚠️ "
// message when the host says no, and uploads through the attachment hooks.
#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/files/attachment_transfers.h"
#include "chat/store_files.h"
#include "chat/tests/chat_test_fakes.h"
#include "chat/welcome_texts.h"
#include "chat/wire_marker.h"
#include "qhttp/server.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace send_test {
namespace {

using namespace vq::app;
using vq::test::arrange;
using vq::test::FakeChatCore;
using vq::test::qtRun;
using vq::test::qtWaitFor;

// Hooks a test sets: a bot named when the text holds "@bot", uploads that answer the
// host's path unless told to fail or be cancelled at one file.
class FakeHooks : public ChatHooks {
  public:
    bool mentionsAnyBot(ChatService&, const ChatThread&, const QString& text) override {
        return text.contains("@bot");
    }
    QCoro::Task<QString> remoteUpload(ChatService&, QString path, std::optional<QString>,
                                      std::shared_ptr<AttachmentTransfer> t,
                                      std::optional<QString> room) override {
        seen << QStringLiteral("%1 %2/%3 %4")
                    .arg(t->fileName)
                    .arg(t->index)
                    .arg(t->count)
                    .arg(room.value_or("-"));
        if (path.endsWith(cancelAt)) throw TransferCancelled();
        if (path.endsWith(failAt)) throw std::runtime_error("disk on fire");
        co_return QStringLiteral("/host/att/") + t->fileName;
    }
    QStringList seen;
    QString cancelAt = QStringLiteral("\x01"), failAt = QStringLiteral("\x01");
};

// A host on loopback: "/message" answers what `message` says; everything it was sent.
class StubHost {
  public:
    StubHost() {
        server.setHandler([this](qhttp::Exchange* e) {
            e->acceptBody();
            QObject::connect(e, &qhttp::Exchange::bodyEnded, e, [this, e] { answer(e); });
            if (e->bodyComplete()) answer(e);
        });
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server.serverPort()); }
    std::function<void(qhttp::Exchange*, const Json&)> message;
    QList<Json> posted;

  private:
    void answer(qhttp::Exchange* e) {
        if (e->responseStarted()) return;
        if (e->path() == u"/message" && message) {
            const Json body = Json::parse(e->readBody().toStdString());
            posted << body;
            message(e, body);
            return;
        }
        e->respond(404, "no", "text/plain");
    }
    qhttp::Server server;
};

class Sending : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
    void bind(const QString& host = {}) {
        if (!host.isEmpty()) {
            const QString dir = tmp.path() + "/chat/42";
            ASSERT_TRUE(ensurePrivateDir(dir));
            QFile f(dir + "/chat_config.json");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::fromStdString(Json{{"remoteHost", host.toStdString()}}.dump()));
        }
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        svc->wire(&core, nullptr, nullptr, &ai);
        svc->setHooks(&hooks);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
    }
    ThreadPtr room(int members) {
        const QString id = *qtRun(svc->createThreadReturningId("", 0, "", {}, true, "Room"));
        auto t = svc->findThread(id);
        for (int i = 1; i < members; ++i) arrange(t).members << QStringLiteral("m%1@x").arg(i);
        return t;
    }
    // A thread the host sent, made current.
    ThreadPtr hosted(const char* id, bool isRoom) {
        ChatThread t(id, "Hosted", 10, {ChatMessage(ChatRole::assistant, "hello", 1)});
        t.isRoom = isRoom;
        svc->mirror().applyThread(t.toJson(true));
        qtRun(svc->selectThread(id));
        return svc->findThread(id);
    }
    static QString closedHost() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
    }
    void send(const QString& text, QStringList atts = {}, QList<ChatQuote> quotes = {}) {
        ASSERT_TRUE(qtRun(svc->send(text, atts, quotes)));
    }
    void TearDown() override {
        if (svc) {
            svc->stopMirror();
            time.advance(2000);
            qtRun(svc->settle());
        }
    }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    FakeChatCore core;
    vq::test::RecordingAi ai;
    FakeHooks hooks;
    std::unique_ptr<ChatService> svc;
};

TEST_F(Sending, WhetherAnAiAnswers) {
    bind();
    // No thread yet: a new chat opens with its welcome and takes the message.
    send("  first  ");
    ASSERT_TRUE(svc->currentThread());
    EXPECT_EQ(svc->currentThread()->messages.first().text, newThreadWelcome(vq::AppLang::en));
    ASSERT_EQ(ai.turns.size(), 1);
    EXPECT_EQ(ai.turns[0].text, "first");

    // Quotes alone ask the AI about them.
    const QList<ChatQuote> quotes{{"AI", "a passage", true}};
    send("   ", {}, quotes);
    ASSERT_EQ(ai.turns.size(), 2);
    EXPECT_EQ(ai.turns[1].text, "");
    EXPECT_EQ(ai.turns[1].quotes, quotes);
    send("   ");  // nothing at all
    EXPECT_EQ(ai.turns.size(), 2);

    // A room of two without AI assist: stored; naming a bot asks the AI.
    const ThreadPtr shared = room(2);
    ASSERT_TRUE(qtRun(svc->selectThread(shared->id)));
    const int before = int(shared->messages.size());
    send("just us");
    EXPECT_EQ(ai.turns.size(), 2);
    ASSERT_EQ(shared->messages.size(), before + 1);
    EXPECT_EQ(shared->messages.last().sender, core.emailValue);
    send("@bot help");
    ASSERT_EQ(ai.turns.size(), 3);
    EXPECT_EQ(ai.turns[2].sender, core.emailValue);

    // An AI-bound message for a thread an AI works in is dropped.
    const qint64 ticket = svc->turnLedger().enter(shared->id);
    const int count = int(shared->messages.size());
    send("@bot again");
    EXPECT_EQ(ai.turns.size(), 3);
    EXPECT_EQ(shared->messages.size(), count);
    EXPECT_TRUE(svc->turnLedger().leave(shared->id, ticket));
    // The turn's ticket went back on every way out.
    EXPECT_FALSE(svc->isThreadBusy(shared->id));
}

TEST_F(Sending, AskAiAboutOpensAChat) {
    bind();
    ASSERT_TRUE(qtRun(svc->askAiAbout("  ")));
    EXPECT_TRUE(ai.turns.isEmpty());
    ASSERT_TRUE(qtRun(svc->askAiAbout("  the moon ")));
    ASSERT_EQ(ai.turns.size(), 1);
    EXPECT_EQ(ai.turns[0].text, QString::fromUtf8("다음 내용에 대해 알려줘:\n\nthe moon"));
    EXPECT_EQ(svc->threads().size(), 1);
}

TEST_F(Sending, Highlights) {
    bind();
    ASSERT_TRUE(qtRun(svc->newThread()));
    const QString id = svc->currentThread()->id;
    const QString file = tmp.path() + "/chat/42/chat_threads/" + id + ".json";
    auto onDisk = [&] {
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    };
    ASSERT_TRUE(qtRun(svc->toggleHighlight(id, 0, "  one-on-one  ")));
    EXPECT_EQ(svc->currentThread()->messages[0].highlights, QStringList{"one-on-one"});
    EXPECT_TRUE(onDisk().contains("\"hl\":[\"one-on-one\"]"));
    ASSERT_TRUE(qtRun(svc->toggleHighlight(id, 0, "one-on-one")));
    EXPECT_TRUE(svc->currentThread()->messages[0].highlights.isEmpty());
    EXPECT_FALSE(onDisk().contains("\"hl\""));
}

TEST_F(Sending, NoAnswerFromTheHostQueuesTheMessage) {
    bind(closedHost());
    const ThreadPtr t = hosted("t1", false);
    ASSERT_TRUE(t);
    send("while away");
    const ThreadPtr now = svc->findThread("t1");
    ASSERT_TRUE(now->messages.last().pending);
    EXPECT_EQ(now->messages.last().text, "while away");
    ASSERT_EQ(svc->outbox().size(), 1);
    const OutboxEntry e = svc->outbox().first();
    EXPECT_EQ(e.threadId, "t1");
    EXPECT_EQ(e.cid, now->messages.last().clientMsgId);
    EXPECT_EQ(e.text, "while away");
    EXPECT_FALSE(e.sender);
    EXPECT_EQ(svc->hostReachable(), false);
    QFile f(tmp.path() + "/chat/42/chat_outbox.json");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(Json::parse(f.readAll().toStdString()).size(), 1u);
    EXPECT_FALSE(svc->isThreadBusy("t1"));
}

TEST_F(Sending, AHostThatSaysNoKeepsTheMessageNotSentAndQueuesNothing) {
    StubHost host;
    host.message = [](qhttp::Exchange* e, const Json&) { e->respond(500, " boom \n"); };
    bind(host.host());
    hosted("t1", false);
    send("refused");
    const ThreadPtr t = svc->findThread("t1");
    EXPECT_EQ(t->messages.last().role, ChatRole::user);
    EXPECT_EQ(t->messages.last().text, "refused");
    const PostRefusal boom{500, QStringLiteral("boom")};
    EXPECT_EQ(t->messages.last().notSent, boom);
    ASSERT_EQ(svc->unsent().size(), 1);
    EXPECT_EQ(svc->unsent()[0].refused, boom);
    EXPECT_TRUE(svc->outbox().isEmpty());
    EXPECT_EQ(svc->pendingMessageCount(), 0);
    ASSERT_EQ(host.posted.size(), 1);
    EXPECT_EQ(host.posted[0]["text"], "refused");
    EXPECT_FALSE(host.posted[0].contains("origin_vid"));  // a plain chat names no device
}

TEST_F(Sending, FilesGoUpOneByOneAndTheMessageCarriesTheirHostPaths) {
    StubHost host;
    host.message = [](qhttp::Exchange* e, const Json& body) {
        ChatThread t("r1", "Hosted", 10, {});
        t.isRoom = true;
        ChatMessage m(ChatRole::user, QString::fromStdString(body["text"].get<std::string>()), 5);
        m.clientMsgId = QString::fromStdString(body["client_msg_id"].get<std::string>());
        t.messages.append(m);
        e->respond(200, QByteArray::fromStdString(t.toJson(true).dump()), "application/json");
    };
    bind(host.host());
    hosted("r1", true);
    const QStringList files{"/tmp/a.png", "xilshare://dev/share/b.txt", "C:\\docs\\c.pdf",
                            "/tmp/d.txt"};
    send("with files", files);
    EXPECT_EQ(hooks.seen, (QStringList{"a.png 1/3 r1", "c.pdf 2/3 r1", "d.txt 3/3 r1"}));
    ASSERT_EQ(host.posted.size(), 1);
    EXPECT_EQ(host.posted[0]["attachments"], Json({"/host/att/a.png", "xilshare://dev/share/b.txt",
                                                   "/host/att/c.pdf", "/host/att/d.txt"}));
    EXPECT_EQ(host.posted[0]["sender"], core.emailValue.toStdString());
    EXPECT_EQ(host.posted[0]["origin_vid"], 5);
    EXPECT_TRUE(svc->transfersFor("r1").isEmpty());
    EXPECT_EQ(svc->findThread("r1")->messages.last().text, "with files");

    // Cancelled at the second file: every transfer of the room goes and nothing is posted.
    hooks.seen.clear();
    hooks.cancelAt = "c.pdf";
    send("again", files);
    EXPECT_EQ(hooks.seen.size(), 2);
    EXPECT_TRUE(svc->transfersFor("r1").isEmpty());
    EXPECT_EQ(host.posted.size(), 1);
    EXPECT_TRUE(core.logged("§6bd.16 upload cancelled by sender: c.pdf"));

    // Failed at the second: that transfer stays, failed; its retry sends the whole again.
    hooks.cancelAt = "\x01";
    hooks.failAt = "c.pdf";
    send("once more", files);
    ASSERT_EQ(svc->transfersFor("r1").size(), 1);
    const auto failed = svc->transfersFor("r1").first();
    EXPECT_EQ(failed->state, AttachmentTransfer::State::failed);
    EXPECT_EQ(failed->error, "disk on fire");
    EXPECT_TRUE(core.logged("§6bd.16 upload failed \"c.pdf\": disk on fire"));
    EXPECT_EQ(host.posted.size(), 1);
    hooks.failAt = "\x01";
    svc->attachmentTransfers().end(failed);
    ASSERT_TRUE(qtRun(failed->retry()));
    ASSERT_EQ(host.posted.size(), 2);
    EXPECT_EQ(host.posted[1]["text"], "once more");
}

}  // namespace
}  // namespace send_test
