// The heal of this device's bot in a room it joined as a guest: the room's host on a
// loopback overlay address in a private namespace first fails the call, which is not
// tried again within the minute, then takes it: the new vid is added, the old one
// removed, and the binding carries the new vid.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QProcess>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/tests/chat_test_fakes.h"
#include "qhttp/server.h"
#include "qt_testutil.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace guest_bot_heal_test {
namespace {

using namespace vq::app;
using vq::test::arrange;
using vq::test::qtRun;
using vq::test::qtWaitFor;

TEST(GuestBotHeal, AFailedAttemptWaitsAMinuteThenTheHostTakesTheNewVid) {
    const QString hostUla = ulaForVid(9);
    ASSERT_EQ(QProcess::execute("ip", {"addr", "replace", hostUla + "/128", "dev", "lo", "nodad"}),
              0);
    int status = 500;
    QList<Json> bots;
    qhttp::Server host;
    host.setHandler([&](qhttp::Exchange* e) {
        e->acceptBody();
        const auto answer = [&, e] {
            if (e->responseStarted()) return;
            if (e->path() != u"/bot") return e->respond(404, "", "text/plain");
            bots << Json::parse(e->readBody().toStdString());
            e->respond(status, status == 200 ? R"({"ok":true})" : "down", "application/json");
        };
        QObject::connect(e, &qhttp::Exchange::bodyEnded, e, answer);
        if (e->bodyComplete()) answer();
    });
    ASSERT_TRUE(host.listen(QHostAddress(hostUla), 9820));

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    vq::test::FakeChatCore core;
    vq::test::RecordingAi ai;
    ChatService svc(time, ChatService::Options{tmp.path()});
    svc.wire(&core, nullptr, nullptr, &ai);
    ASSERT_TRUE(qtRun(svc.bindAccount(42)));
    ASSERT_TRUE(qtRun(svc.newRoom(QStringLiteral("Guest"))));
    const ThreadPtr room = svc.currentRoom();
    ASSERT_TRUE(qtRun(svc.acceptRoomBind(room->id, true, 77, "mac-h", 9, "Guest")));
    arrange(room).hostVid = 9;
    ASSERT_EQ(svc.guestRooms().first().botVid, 5);

    // The device came back as 7; its bot in the room still says 5.
    core.vidValue = 7;
    ASSERT_TRUE(qtRun(svc.members().healStaleBotVids()));
    ASSERT_EQ(bots.size(), 1);
    EXPECT_TRUE(core.logged(QString::fromUtf8("§13-11 게스트 방 봇 재등록 실패(") + room->id));
    ASSERT_TRUE(qtRun(svc.members().healStaleBotVids()));
    EXPECT_EQ(bots.size(), 1);  // within the minute: no second attempt
    EXPECT_EQ(svc.guestRooms().first().botVid, 5);

    status = 200;
    core.lines.clear();
    time.advance(60'000);
    const QString done =
        QString::fromUtf8("§13-11 게스트 방 봇 재등록(") + room->id + QString::fromUtf8("): 5 → 7");
    ASSERT_TRUE(qtWaitFor([&] { return core.logged(done); }, 20000));
    ASSERT_EQ(bots.size(), 3);
    EXPECT_EQ(bots[1]["op"], "add");
    EXPECT_EQ(bots[1]["vid"], 7);
    EXPECT_EQ(bots[1]["ownerEmail"], "owner@example.test");
    EXPECT_EQ(bots[1]["deviceName"], "mac-a");
    EXPECT_EQ(bots[2], Json::parse(R"({"op":"remove","vid":5})"));
    EXPECT_EQ(svc.guestRooms().first().botVid, 7);
    EXPECT_TRUE(room->botVids.contains(7));
    qtRun(svc.settle(), 5000);
}

}  // namespace
}  // namespace guest_bot_heal_test
