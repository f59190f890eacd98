// Borrowed inference without a local tool: the turn's prompt goes to the room host's
// "/compute" on TCP 9820 (on loopback of a private namespace: a stand-in host, and the
// room host itself with its warm engines); a follow-up sends only the new messages with
// "warm", and a host that holds no session ("cold_required") gets the whole prompt again.
#include <signal.h>

#include <gtest/gtest.h>

#include <QDir>

#include "ai/turn/tests/unit/turn_test_support.h"
#include "qhttp/server.h"
#include "room_host/chat_host_server.h"

namespace {

using namespace vq::app;
using namespace vq::app::turntest;
using aitest::Json;

struct ComputeHost {
    ComputeHost() {
        server.setHandler([this](qhttp::Exchange* e) {
            e->acceptBody();
            auto onBody = [this, e] {
                if (!e->bodyComplete()) return;
                const Json body = Json::parse(e->readBody().toStdString(), nullptr, false);
                bodies.push_back(body);
                if (body.value("warm", false)) {
                    e->respond(200, "{\"error\":\"cold_required\",\"done\":true}\n",
                               "application/x-ndjson");
                    return;
                }
                const std::string reply = "host answer " + std::to_string(bodies.size());
                e->respond(
                    200,
                    QByteArray::fromStdString(
                        Json{{"reply", reply}, {"actions", Json::array()}}.dump() + "\n" +
                        Json{{"reply", reply}, {"actions", Json::array()}, {"done", true}}.dump() +
                        "\n"),
                    "application/x-ndjson");
            };
            QObject::connect(e, &qhttp::Exchange::bodyEnded, e, onBody);
            onBody();
        });
        listening = server.listen(QHostAddress::LocalHost, 9820);
    }
    qhttp::Server server;
    bool listening = false;
    std::vector<Json> bodies;
};

TEST(BorrowedTurn, AHostWithoutTheSessionGetsTheWholePromptAgain) {
    ComputeHost host;
    ASSERT_TRUE(host.listening);
    // The store borrows the engine of the host at 127.0.0.1 (its config before binding).
    QTemporaryDir store;
    ASSERT_TRUE(QDir().mkpath(store.path() + "/chat/42"));
    {
        QFile f(store.path() + "/chat/42/chat_config.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"remoteHost":"127.0.0.1","borrowedEngine":true,"aiEngine":"claude"})");
    }
    aitest::FakeHome home(/*withTools=*/false);
    ManualAppTime time;
    vq::test::FakeChatCore core;
    FakeFacts facts;
    ChatService svc(time, ChatService::Options{store.path()});
    AiTurns ai(time, svc.aiRooms(), &facts);
    svc.wire(&core, nullptr, nullptr, &ai);
    ASSERT_TRUE(qtRun(svc.bindAccount(42)));
    ASSERT_TRUE(ai.borrowed());
    ASSERT_FALSE(svc.isClient());
    const QString id =
        *qtRun(svc.createThreadReturningId({}, 0, {}, std::nullopt, false, std::nullopt));

    ASSERT_TRUE(qtRun(svc.runTurnInThread(id, "first", {}, std::nullopt, 0, std::nullopt)));
    ASSERT_TRUE(qtRun(svc.runTurnInThread(id, "second", {}, std::nullopt, 0, std::nullopt)));

    ASSERT_EQ(host.bodies.size(), 3u);
    EXPECT_FALSE(host.bodies[0].contains("warm"));
    EXPECT_EQ(host.bodies[0]["key"], id.toStdString());
    const QString warm = QString::fromStdString(host.bodies[1]["prompt"].get<std::string>());
    EXPECT_TRUE(host.bodies[1]["warm"].get<bool>());
    EXPECT_TRUE(warm.contains(u8("You are continuing this conversation")));
    EXPECT_FALSE(warm.contains("User: first"));
    const QString cold = QString::fromStdString(host.bodies[2]["prompt"].get<std::string>());
    EXPECT_FALSE(host.bodies[2].contains("warm"));
    EXPECT_TRUE(cold.contains("User: first") && cold.contains("User: second"));
    EXPECT_TRUE(core.logged(u8("remoteCompute: 호스트에 세션 없음 → 전체 프롬프트로 재시도")));
    EXPECT_EQ(svc.findThread(id)->messages.last().text, "host answer 3");
    qtRun(svc.settle(), 10000);
}

// The room host on loopback keeps one warm engine (the stand-in as claude) for the
// borrowing store's thread; once that engine is killed, the warm follow-up comes back
// "cold_required" and the store sends the whole conversation, which a new engine answers.
TEST(BorrowedTurn, TheRoomHostsWarmEngineAndItsLoss) {
    aitest::FakeHome home;
    // The borrowing store's engine has no tool here: it computes on the host.
    std::filesystem::remove(home.bin() / "codex");
    vq::test::FakeChatCore hostCore;
    FakeFacts facts;
    QTemporaryDir hostDir;
    ChatService host(AppTime::system(), ChatService::Options{hostDir.path()});
    AiTurns hostAi(AppTime::system(), host.aiRooms(), &facts);
    ChatHostStarter starter;
    host.wire(&hostCore, &starter, nullptr, &hostAi);
    ASSERT_TRUE(qtRun(host.bindAccount(42)));
    ASSERT_TRUE(qtRun(host.setEngine(QStringLiteral("claude"), {})));
    ASSERT_TRUE(qtRun(host.ensureServerForOverlay({})));

    QTemporaryDir store;
    ASSERT_TRUE(QDir().mkpath(store.path() + "/chat/42"));
    {
        QFile f(store.path() + "/chat/42/chat_config.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"remoteHost":"127.0.0.1","borrowedEngine":true,"aiEngine":"codex"})");
    }
    vq::test::FakeChatCore core;
    ChatService svc(AppTime::system(), ChatService::Options{store.path()});
    AiTurns ai(AppTime::system(), svc.aiRooms(), &facts);
    svc.wire(&core, nullptr, nullptr, &ai);
    ASSERT_TRUE(qtRun(svc.bindAccount(42)));
    ASSERT_TRUE(ai.borrowed());
    const QString id =
        *qtRun(svc.createThreadReturningId({}, 0, {}, std::nullopt, false, std::nullopt));
    const QString key = QStringLiteral("guest:?:") + id;

    for (const char* text : {"first", "second"})
        ASSERT_TRUE(qtRun(svc.runTurnInThread(id, text, {}, std::nullopt, 0, std::nullopt), 60000));
    auto calls = home.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["pid"], calls[1]["pid"]);
    EXPECT_TRUE(calls[1]["resident"].get<bool>());
    EXPECT_EQ(calls[1]["turn"], 2);
    EXPECT_FALSE(promptOf(calls[1]).contains("User: first"));
    EXPECT_TRUE(hostCore.logged(u8("guestCompute warm done key=") + key));
    EXPECT_TRUE(svc.findThread(id)->messages.last().text.startsWith("fake-claude"));

    ::kill(static_cast<pid_t>(calls[0]["pid"].get<qint64>()), SIGKILL);
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return hostAi.residentPool().get(key) == nullptr; }));
    ASSERT_TRUE(qtRun(svc.runTurnInThread(id, "third", {}, std::nullopt, 0, std::nullopt), 60000));
    calls = home.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_NE(calls[2]["pid"], calls[0]["pid"]);
    const QString full = promptOf(calls[2]);
    EXPECT_TRUE(full.contains("User: first") && full.contains("User: second") &&
                full.contains("User: third"))
        << full.toStdString();
    EXPECT_TRUE(core.logged(u8("remoteCompute: 호스트에 세션 없음 → 전체 프롬프트로 재시도")));
    const ChatMessage& answer = svc.findThread(id)->messages.last();
    EXPECT_EQ(answer.role, ChatRole::assistant);
    EXPECT_TRUE(answer.text.startsWith("fake-claude")) << answer.text.toStdString();

    qtRun(svc.settle(), 10000);
    hostAi.dropAllResident(true);
    hostCore.vidValue.reset();
    qtRun(host.ensureServerForOverlay({}));
    qtRun(host.settle(), 10000);
}

}  // namespace
