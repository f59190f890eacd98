// A turn on a host as its mirror sees it: the room host server on loopback of a private
// namespace, the real clock, the stand-in streaming an answer slowly, and the long poll
// of "/watch" that must see the answer grow before it is whole.
#include <gtest/gtest.h>

#include <QTcpSocket>

#include "ai/turn/tests/unit/turn_test_support.h"
#include "room_host/chat_host_server.h"

namespace watch_turn_test {
namespace {

using namespace vq::app;
using namespace vq::app::turntest;
using aitest::Json;
using vq::test::qtWaitFor;

// One request to 127.0.0.1:9820, its body when it ends.
QByteArray get(const QByteArray& method, const QByteArray& target, const QByteArray& body = {}) {
    QTcpSocket sock;
    QByteArray raw;
    bool closed = false;
    QObject::connect(&sock, &QTcpSocket::readyRead, [&] { raw += sock.readAll(); });
    QObject::connect(&sock, &QTcpSocket::disconnected, [&] { closed = true; });
    QObject::connect(&sock, &QTcpSocket::connected, [&] {
        sock.write(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                   "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    });
    sock.connectToHost(QHostAddress::LocalHost, 9820);
    qtWaitFor([&] { return closed; }, 60000);
    return raw.mid(raw.indexOf("\r\n\r\n") + 4);
}

TEST(WatchTurn, TheMirrorSeesTheAnswerGrow) {
    aitest::FakeHome home;
    const auto delta = [](const char* t) {
        return Json{{"raw", Json{{"type", "stream_event"},
                                 {"event",
                                  {{"type", "content_block_delta"},
                                   {"index", 0},
                                   {"delta", {{"type", "text_delta"}, {"text", t}}}}}}
                                .dump()}};
    };
    aitest::ScopedEnv scenario(
        "FAKE_AI_SCENARIO",
        home.writeScenario(
            "slow",
            Json{{"steps", Json::array({delta("one "), Json{{"sleep_ms", 700}}, delta("two "),
                                        Json{{"sleep_ms", 700}}, delta("three"),
                                        Json{{"result", "one two three"}}})}}));
    QTemporaryDir tmp;
    vq::test::FakeChatCore core;
    FakeFacts facts;
    ChatService svc(AppTime::system(), ChatService::Options{tmp.path()});
    AiTurns ai(AppTime::system(), svc.aiRooms(), &facts);
    ChatHostStarter starter;
    svc.wire(&core, &starter, nullptr, &ai);
    ASSERT_TRUE(qtRun(svc.bindAccount(42)));
    ASSERT_TRUE(qtRun(svc.ensureServerForOverlay({})));
    const QString id =
        *qtRun(svc.createThreadReturningId({}, 0, {}, std::nullopt, false, std::nullopt));

    qint64 seq = svc.findThread(id)->seq;
    bool posted = false;
    auto body = [&]() -> QCoro::Task<> {
        auto runTurnInThreadTask = svc.runTurnInThread(id, "go", {}, std::nullopt, 0, std::nullopt);
        co_await std::move(runTurnInThreadTask);
        posted = true;
    };
    auto post = body();
    QStringList seen;
    for (int i = 0; i < 40 && !seen.contains("one two three"); ++i) {
        const Json w =
            Json::parse(get("GET", "/watch?id=" + id.toUtf8() + "&since=" + QByteArray::number(seq))
                            .toStdString());
        seq = w["seq"].get<qint64>();
        const auto& m = w["messages"].back();
        if (m["role"] == "assistant") seen << QString::fromStdString(m.value("text", ""));
    }
    EXPECT_TRUE(seen.contains("one two")) << seen.join(" | ").toStdString();
    EXPECT_TRUE(seen.contains("one two three")) << seen.join(" | ").toStdString();
    ASSERT_TRUE(qtWaitFor([&] { return posted; }));
    core.vidValue.reset();
    qtRun(svc.ensureServerForOverlay({}));
    qtRun(svc.settle(), 10000);
}

}  // namespace
}  // namespace watch_turn_test
