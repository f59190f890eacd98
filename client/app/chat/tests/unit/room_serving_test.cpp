// Room serving without a server: which copy a mirrored room's offline read answers, and
// the serialized answers made again after every change they show (a thread's edit, a
// member's read count), and not before.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace {

using namespace vq::app;
using vq::test::FakeChatCore;
using vq::test::qtRun;

Json record(std::optional<qint64> seq, int messages) {
    Json j = Json::object();
    if (seq) j["seq"] = *seq;
    j["messages"] = Json::array();
    for (int i = 0; i < messages; ++i) j["messages"].push_back(Json::object());
    return j;
}

TEST(RoomServingOffline, PicksTheCopyWithMessagesWhenItIsNewer) {
    const Json live = record(5, 1), empty = record(12, 0), replica = record(9, 2);
    const Json noSeq = record(std::nullopt, 1);
    struct Case {
        const char* name;
        std::optional<Json> live, replica;
        qint64 since;
        std::optional<Json> want;
    };
    const Case cases[] = {
        {"live with messages wins", live, replica, 4, live},
        {"live not newer: nothing, the replica is not asked", live, replica, 5, std::nullopt},
        {"live without messages: the replica", empty, replica, 8, replica},
        {"the replica not newer", empty, replica, 9, std::nullopt},
        {"no live copy", std::nullopt, replica, 0, replica},
        {"neither has messages", empty, record(20, 0), 0, std::nullopt},
        {"no seq counts as 0", noSeq, std::nullopt, -1, noSeq},
        {"no seq is never newer than 0", noSeq, std::nullopt, 0, std::nullopt},
        {"not an object", Json::array(), std::nullopt, -1, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RoomServing::pickOfflineRecord(c.live, c.replica, c.since), c.want) << c.name;
}

TEST(RoomServingWire, AnswersAreMadeAgainAfterEachChangeTheyShow) {
    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ASSERT_TRUE(tmp.isValid());
    ManualAppTime time;
    time.setWallMs(1'000'000);
    FakeChatCore core;
    ChatService svc(time, ChatService::Options{tmp.path()});
    svc.wire(&core, nullptr, nullptr, nullptr);
    ASSERT_TRUE(qtRun(svc.bindAccount(42)));
    ChatThread room("room", "Room", 5, {ChatMessage(ChatRole::user, "a", 1)});
    room.isRoom = true;
    ASSERT_TRUE(qtRun(svc.importThread(room.toJson())));
    const QString guest = QStringLiteral("guest@example.test");
    RoomServing& serving = svc.serving();

    const QByteArray list = serving.threadsMetaWire(guest);
    const std::optional<QByteArray> wire = serving.threadWire("room");
    ASSERT_TRUE(wire);
    // Asked again with nothing changed: the same bytes, shared rather than made again.
    EXPECT_TRUE(serving.threadsMetaWire(guest).isSharedWith(list));
    EXPECT_TRUE(serving.threadWire("room")->isSharedWith(*wire));

    // A member's read count is in the list: the next list shows it.
    ASSERT_TRUE(svc.readStates().setRead("room", 1, guest));
    const QByteArray read = serving.threadsMetaWire(guest);
    EXPECT_EQ(Json::parse(read.toStdString())["threads"][0]["read"], 1);
    EXPECT_EQ(serving.threadMetaJson("room", guest)->at("read"), 1);

    // An edit of the thread: its wire form carries the new message and seq.
    ASSERT_TRUE(qtRun(svc.store().edit(QStringLiteral("room"), [](ChatThread& t) {
        t.messages.append(ChatMessage(ChatRole::user, "b", 2));
    })));
    const Json after = Json::parse(serving.threadWire("room")->toStdString());
    EXPECT_EQ(after["messages"].size(), 2u);
    EXPECT_GT(after["seq"].get<qint64>(), Json::parse(wire->toStdString())["seq"].get<qint64>());
    EXPECT_EQ(serving.threadWire("missing"), std::nullopt);
}

}  // namespace
