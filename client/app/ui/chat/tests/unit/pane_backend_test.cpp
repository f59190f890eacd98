// The pane's backend the app builds, over a real chat service on a temporary folder (with
// the room host server on a free loopback port), one row per operation: what each leaves
// behind in a file, a record of the service, the guide actions or the AI port. An
// operation that does nothing fails its row.
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>

#include <functional>
#include <memory>

#include "chat/files/attachment_transfers.h"
#include "pane_fixture.h"
#include "room_host/chat_host_server.h"
#include "url_recorder.h"

using namespace vq;
using namespace vq::chat;
using namespace vq::chat::test;
using app::ChatRole;
using app::Json;
using vq::test::qtRun;

namespace {

const QString kOther = QStringLiteral("averylongname@example.test");

// One service, its backend and what the backend reaches, on a folder of their own.
struct Bed {
    QTemporaryDir dir;
    vq::test::TestHome testHome{dir.path() + QStringLiteral("/home")};
    app::ManualAppTime time{1'741'359'600'000};
    vq::test::FakeChatCore core;
    vq::test::RecordingAi ai;
    app::ChatHostStarter starter{app::ChatHostServer::Options{0}};  // any free port
    std::unique_ptr<app::ChatService> service;
    FakePaneCore paneCore;
    FakePaneAi paneAi;
    app::rooms::GuideActions guides;
    std::unique_ptr<ServicePaneBackend> backend;

    Bed() {
        core.accountValue = kAccount;
        core.emailValue = kEmail;
        QDir().mkpath(chatDir() + QStringLiteral("/chat_threads"));
        paneAi.auditPath = chatDir() + QStringLiteral("/rule_audit.jsonl");
        service = std::make_unique<app::ChatService>(time, app::ChatService::Options{dir.path()});
        service->wire(&core, &starter, nullptr, &ai);
        service->setSeedGuides(false);
        backend = std::make_unique<ServicePaneBackend>(*service, paneCore, guides, &paneAi);
    }
    ~Bed() {
        backend.reset();
        // The server goes with the device's vid.
        core.vidValue.reset();
        qtRun(service->ensureServerForOverlay({}));
        qtRun(service->settle());
    }

    QString chatDir() const { return dir.path() + QStringLiteral("/chat/42"); }
    qint64 now() const { return time.nowSecs(); }
    void write(const app::ChatThread& t) {
        QFile f(chatDir() + QStringLiteral("/chat_threads/") + t.id + QStringLiteral(".json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(t.toJson().dump()));
    }
    // A chat "c1": the user asks, the AI answers.
    void writeChat() {
        write(app::ChatThread(
            QStringLiteral("c1"), QStringLiteral("c1"), now(),
            {app::ChatMessage(ChatRole::user, QStringLiteral("why do the numbers differ?"),
                              now() - 60),
             app::ChatMessage(ChatRole::assistant,
                              QStringLiteral("The rates table was a day late."), now())}));
    }
    void load() {
        ASSERT_TRUE(qtRun(backend->bindAndLoad()));
        ASSERT_TRUE(service->loaded());
    }
    void config(const char* json) {
        QFile f(chatDir() + QStringLiteral("/chat_config.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(json);
        f.close();
        ASSERT_TRUE(qtRun(service->loadConfig()));
    }
    Json file(const QString& name) const {
        QFile f(chatDir() + u'/' + name);
        if (!f.open(QIODevice::ReadOnly)) return Json();
        return Json::parse(f.readAll().toStdString(), nullptr, false);
    }
    Json threadFile(const QString& id) const {
        return file(QStringLiteral("chat_threads/") + id + QStringLiteral(".json"));
    }
    void run(QCoro::Task<> task) { ASSERT_TRUE(qtRun(std::move(task))); }
};

app::coordinator::RemoteDevice device(qint64 vid, const QString& name = {}) {
    app::coordinator::RemoteDevice d;
    d.virtualId = vid;
    d.deviceName = name;
    return d;
}

// A host of another account that grants (or no longer grants) its AI to this device.
void sharedHost(Bed& b, qint64 caps) {
    b.core.own = device(5);
    auto h = device(9, QStringLiteral("studio"));
    h.sharedFromAccount = 99;
    h.sharedCapabilities = caps;
    b.core.others = {h};
    b.config(R"({"remoteHostVid":9,"remoteHostName":"studio","hostPickedBy":"user"})");
}

struct Row {
    const char* operation;
    const char* changes;
    std::function<void(Bed&)> run;  // arranges, calls the operation, checks the change
};

TEST(PaneBackend, EveryOperationReachesWhatItNames) {
    const QString revoked =
        QStringLiteral("studio의 AI 공유가 해제되었습니다. 사용할 AI를 다시 선택해 주세요.");
    const Row rows[] = {
        {"bindAndLoad", "the service bound to the account, the threads loaded",
         [](Bed& b) {
             b.writeChat();
             EXPECT_FALSE(b.service->loaded());
             b.load();
             EXPECT_EQ(b.service->boundAccount(), kAccount);
             EXPECT_TRUE(b.service->findThread(QStringLiteral("c1")));
         }},
        {"state", "the current thread, its messages and the account's e-mail",
         [](Bed& b) {
             b.writeChat();
             b.load();
             b.run(b.backend->selectThread(QStringLiteral("c1")));
             const PaneState s = b.backend->state();
             ASSERT_TRUE(s.current);
             EXPECT_EQ(s.current->id, QStringLiteral("c1"));
             EXPECT_EQ(s.messages.size(), 2);
             EXPECT_EQ(s.email, kEmail);
         }},
        {"ensureServer", "the room host server on loopback",
         [](Bed& b) {
             b.load();
             EXPECT_TRUE(b.service->servingAddrs().isEmpty());
             b.run(b.backend->ensureServer());
             EXPECT_TRUE(b.service->servingAddrs().contains(QStringLiteral("127.0.0.1")));
         }},
        {"syncAccountHost",
         "chat_config.json: a host bound before the choice was kept is the "
         "user's",
         [](Bed& b) {
             b.load();
             b.core.own = device(5);
             b.core.others = {device(7, QStringLiteral("dev-7"))};
             b.config(R"({"remoteHostVid":7,"remoteHostName":"dev-7"})");
             b.run(b.backend->syncAccountHost());
             EXPECT_EQ(b.file(QStringLiteral("chat_config.json")).value("hostPickedBy", ""),
                       "user");
         }},
        {"reconcileHostAvailability",
         "chat_config.json: a shared host that withdrew its AI is dropped, with a notice",
         [&revoked](Bed& b) {
             b.load();
             sharedHost(b, 8 | 16);
             b.run(b.backend->reconcileHostAvailability());
             EXPECT_EQ(b.file(QStringLiteral("chat_config.json"))["remoteHostVid"], 9);
             b.core.others[0].sharedCapabilities = 16;
             b.run(b.backend->reconcileHostAvailability());
             EXPECT_TRUE(b.file(QStringLiteral("chat_config.json"))["remoteHostVid"].is_null());
             EXPECT_EQ(b.service->hostRevokedNotice(), revoked);
         }},
        {"takeHostRevokedNotice", "the notice, once: the service follows the account again",
         [&revoked](Bed& b) {
             b.load();
             sharedHost(b, 16);
             b.run(b.backend->reconcileHostAvailability());
             QSignalSpy changed(b.backend.get(), &ChatPaneBackend::changed);
             EXPECT_EQ(b.backend->takeHostRevokedNotice(), revoked);
             EXPECT_FALSE(b.service->hostRevokedNotice());
             EXPECT_GE(changed.count(), 1);
             EXPECT_FALSE(b.backend->takeHostRevokedNotice());
         }},
        {"startMirror", "a client's mirror of its host runs",
         [](Bed& b) {
             b.load();
             // Nothing answers at the host's address: the mirror keeps asking.
             b.config(R"({"remoteHostVid":7,"remoteHost":"127.0.0.1","hostPickedBy":"user"})");
             ASSERT_TRUE(b.service->isClient());
             EXPECT_FALSE(b.service->mirrorRunning());
             b.backend->startMirror();
             EXPECT_TRUE(b.service->mirrorRunning());
         }},
        {"stopMirror", "nothing, on purpose: the wiring follows the host, pane or no pane",
         [](Bed& b) {
             b.load();
             b.config(R"({"remoteHostVid":7,"remoteHost":"127.0.0.1","hostPickedBy":"user"})");
             b.backend->startMirror();
             b.backend->stopMirror();
             EXPECT_TRUE(b.service->mirrorRunning());
         }},
        {"newThread", "a new chat's file, current",
         [](Bed& b) {
             b.load();
             b.run(b.backend->newThread());
             const auto id = b.service->currentThreadId();
             ASSERT_TRUE(id);
             EXPECT_TRUE(b.threadFile(*id).is_object());
         }},
        {"selectThread", "the current thread",
         [](Bed& b) {
             b.writeChat();
             b.write(
                 app::ChatThread(QStringLiteral("c2"), QStringLiteral("c2"), b.now() - 600, {}));
             b.load();
             b.run(b.backend->selectThread(QStringLiteral("c2")));
             EXPECT_EQ(b.service->currentThreadId(), QStringLiteral("c2"));
         }},
        {"regenerate", "the AI port regenerates",
         [](Bed& b) {
             b.run(b.backend->regenerate());
             EXPECT_EQ(b.paneAi.regenerated, 1);
         }},
        {"reclassAsTask", "the AI port runs the answer again as a task",
         [](Bed& b) {
             b.run(b.backend->reclassAsTask(QStringLiteral("c1")));
             EXPECT_EQ(b.paneAi.reclassed, QStringList{QStringLiteral("c1")});
         }},
        {"stop", "the AI port stops the thread",
         [](Bed& b) {
             b.run(b.backend->stop(QStringLiteral("c1")));
             EXPECT_EQ(b.paneAi.stopped, QStringList{QStringLiteral("c1")});
         }},
        {"toggleHighlight", "the message's \"hl\" in the thread file, on then off",
         [](Bed& b) {
             b.writeChat();
             b.load();
             const auto hl = [&b] {
                 return b.threadFile(QStringLiteral("c1"))["messages"][1].value("hl",
                                                                                Json::array());
             };
             b.run(
                 b.backend->toggleHighlight(QStringLiteral("c1"), 1, QStringLiteral(" day late ")));
             EXPECT_EQ(hl(), Json::array({"day late"}));
             EXPECT_EQ(b.service->findThread(QStringLiteral("c1"))->messages[1].highlights,
                       QStringList{QStringLiteral("day late")});
             b.run(b.backend->toggleHighlight(QStringLiteral("c1"), 1, QStringLiteral("day late")));
             EXPECT_EQ(hl(), Json::array());
         }},
        {"askAiAbout", "a new chat asking the AI about the text, in its file; a turn asked for",
         [](Bed& b) {
             b.writeChat();
             b.load();
             b.run(b.backend->askAiAbout(QStringLiteral("  rates table ")));
             const auto id = b.service->currentThreadId();
             ASSERT_TRUE(id);
             EXPECT_NE(*id, QStringLiteral("c1"));
             ASSERT_EQ(b.ai.turns.size(), 1);
             EXPECT_EQ(b.ai.turns[0].text, u8("다음 내용에 대해 알려줘:\n\nrates table"));
             const Json messages = b.threadFile(*id)["messages"];
             ASSERT_TRUE(messages.is_array() && !messages.empty());
             EXPECT_EQ(QString::fromStdString(messages.back().value("text", "")),
                       u8("다음 내용에 대해 알려줘:\n\nrates table"));
         }},
        {"requestGuideAction", "the guide actions' pending action and tick",
         [](Bed& b) {
             QSignalSpy tick(&b.guides, &app::rooms::GuideActions::tickChanged);
             b.backend->requestGuideAction(QStringLiteral("chat-new"));
             EXPECT_EQ(tick.count(), 1);
             EXPECT_EQ(b.guides.guideActionTick(), 1);
             EXPECT_EQ(b.guides.take(), QStringLiteral("chat-new"));
         }},
        {"cancelTransfer", "a running transfer asked to stop; a failed one dismissed",
         [](Bed& b) {
             b.load();
             auto running = std::make_shared<app::AttachmentTransfer>();
             running->id = QStringLiteral("t1");
             running->threadId = QStringLiteral("c1");
             auto failed = std::make_shared<app::AttachmentTransfer>(*running);
             failed->id = QStringLiteral("t2");
             failed->state = app::AttachmentTransfer::State::failed;
             b.service->attachmentTransfers().start(running);
             b.service->attachmentTransfers().start(failed);
             b.backend->cancelTransfer(QStringLiteral("t1"));
             EXPECT_TRUE(running->cancelRequested);
             b.backend->cancelTransfer(QStringLiteral("t2"));
             ASSERT_EQ(b.service->transfers().size(), 1);
             EXPECT_EQ(b.service->transfers()[0]->id, QStringLiteral("t1"));
         }},
        {"retryTransfer", "a failed transfer's send again, its card gone",
         [](Bed& b) {
             b.load();
             int sent = 0;
             auto failed = std::make_shared<app::AttachmentTransfer>();
             failed->id = QStringLiteral("t2");
             failed->threadId = QStringLiteral("c1");
             failed->state = app::AttachmentTransfer::State::failed;
             failed->retry = [&sent]() -> QCoro::Task<> {
                 ++sent;
                 co_return;
             };
             b.service->attachmentTransfers().start(failed);
             b.run(b.backend->retryTransfer(QStringLiteral("t2")));
             EXPECT_EQ(sent, 1);
             EXPECT_TRUE(b.service->transfers().isEmpty());
         }},
        {"shortDisplayName", "an e-mail's local part cut to six columns",
         [](Bed& b) {
             EXPECT_EQ(b.backend->shortDisplayName(kOther), u8("averyl…"));
             EXPECT_EQ(b.backend->shortDisplayName(u8("김민준서@example.test")), u8("김민준…"));
         }},
        {"displayBotBadge", "\"내 AI\" as the bot's name + \" AI\"; other badges as they are",
         [](Bed& b) {
             EXPECT_EQ(b.backend->displayBotBadge(u8("내 AI"), u8("owner(studio-mac)")),
                       QStringLiteral("studio-mac AI"));
             EXPECT_EQ(b.backend->displayBotBadge(u8("내 AI · 빌림"), QString()), u8("AI · 빌림"));
             EXPECT_EQ(b.backend->displayBotBadge(u8("외부"), u8("owner(studio-mac)")), u8("외부"));
             EXPECT_EQ(b.backend->displayBotBadge(QString(), u8("owner(studio-mac)")), QString());
         }},
        {"state().mentions", "the current room's mentions, the signed-in user's marked",
         [](Bed& b) {
             app::ChatThread room(QStringLiteral("r1"), QStringLiteral("Plan"), b.now(), {});
             room.isRoom = true;
             room.members = {kEmail, QStringLiteral("guest@example.test")};
             room.bots = {{5, kEmail, QStringLiteral("studio"), QStringLiteral("mine")}};
             b.write(room);
             b.writeChat();
             b.load();
             const QString text = QStringLiteral("@owner and @guest, ask @studio; mail@guest");
             b.run(b.backend->selectThread(QStringLiteral("c1")));
             // A chat names nobody.
             EXPECT_TRUE(b.backend->state().mentions.ranges(text).isEmpty());
             b.run(b.backend->selectThread(QStringLiteral("r1")));
             const auto got = b.backend->state().mentions.ranges(text);
             ASSERT_EQ(got.size(), 3);
             EXPECT_EQ(std::tuple(got[0].start, got[0].end, got[0].me), std::tuple(0, 6, true));
             EXPECT_EQ(std::tuple(got[1].start, got[1].end, got[1].me), std::tuple(11, 17, false));
             EXPECT_EQ(std::tuple(got[2].start, got[2].end, got[2].me), std::tuple(23, 30, false));
         }},
        {"ruleAuditRecent", "the events of rule_audit.jsonl, oldest first",
         [](Bed& b) {
             b.load();
             QFile f(b.paneAi.auditPath);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write(R"({"k":"deny","at":1700000000,"tool":"Bash","cmd":"rm -rf /"})"
                     "\n"
                     R"({"k":"answer","at":1700000001,"tool":"Bash","cmd":"ls"})"
                     "\n");
             f.close();
             const auto events = qtRun(b.backend->ruleAuditRecent());
             ASSERT_TRUE(events);
             ASSERT_EQ(events->size(), 2);
             EXPECT_EQ(events->at(0).at, 1700000000);
             EXPECT_EQ(events->at(1).at, 1700000001);
         }},
        {"setRuleEnforceMode / ruleEnforceMode", "the AI port's mode and its audit event",
         [](Bed& b) {
             b.load();
             EXPECT_EQ(b.backend->ruleEnforceMode(), RuleEnforceMode::ask);
             b.run(b.backend->setRuleEnforceMode(RuleEnforceMode::passAll));
             EXPECT_EQ(b.backend->ruleEnforceMode(), RuleEnforceMode::passAll);
             EXPECT_TRUE(b.backend->state().rulePassAll);
             QFile f(b.paneAi.auditPath);
             ASSERT_TRUE(f.open(QIODevice::ReadOnly));
             EXPECT_TRUE(f.readAll().contains("enforce-off"));
         }},
        {"hasRemoteHost", "whether chat_config.json names a host",
         [](Bed& b) {
             b.load();
             EXPECT_FALSE(b.backend->hasRemoteHost());
             b.config(R"({"remoteHostVid":7,"remoteHost":"127.0.0.1","hostPickedBy":"user"})");
             EXPECT_TRUE(b.backend->hasRemoteHost());
         }},
        {"openUrl", "the desktop's browser opens the address",
         [](Bed& b) {
             UrlRecorder browser;
             EXPECT_TRUE(b.backend->openUrl(QUrl(QStringLiteral("https://example.com/docs"))));
             EXPECT_EQ(browser.opened,
                       QList<QUrl>{QUrl(QStringLiteral("https://example.com/docs"))});
         }},
        {"log", "a line in the app's log",
         [](Bed& b) {
             b.backend->log(QStringLiteral("chat pane: hello"));
             EXPECT_EQ(b.paneCore.lines, QStringList{QStringLiteral("chat pane: hello")});
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.operation) + ": " + row.changes);
        Bed bed;
        row.run(bed);
    }
}

}  // namespace
