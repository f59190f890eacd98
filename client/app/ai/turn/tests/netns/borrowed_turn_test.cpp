// Borrowed inference without a local tool: the turn's prompt goes to the room host's
// "/compute" on TCP 9820 (here a stand-in host on loopback of a private namespace); a
// follow-up sends only the new messages with "warm", and a host that holds no session
// ("cold_required") gets the whole prompt again.
#include <gtest/gtest.h>

#include <QDir>

#include "ai/turn/tests/unit/turn_test_support.h"
#include "qhttp/server.h"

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
    AiTurns ai(time, svc, &facts);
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

}  // namespace
