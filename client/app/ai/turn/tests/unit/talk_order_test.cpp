// An order that a member of another account sends on the room channel, run on a chat
// store with a real AiTurns and the stand-in claude: it is the member's turn in its room,
// guarded as every turn another account asks for.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "turn_test_support.h"

namespace vq::app {
namespace {

using namespace turntest;

// Stored as the member's message, hooked on every tool call, in the room's folder: a
// file outside it is refused, a shell command waits for this device's user; the answer
// is what goes back to the sender, and the same order again runs nothing more.
TEST(TalkOrderTurn, AMembersOrderRunsAsItsGuardedTurnInItsRoom) {
    TurnStore s;
    s.core.own = coordinator::RemoteDevice{};
    s.core.own->virtualId = 5;
    s.core.own->shares = {vq::test::shareGrantTo(300, 16 | 8, 77, "b@example.test")};
    s.core.others = {vq::test::listedDevice(300, 77)};
    QTemporaryDir folder;
    const QString id = s.newRoom("Plans", folder.path());
    arrange(s.thread(id)).members = {"owner@example.test", "b@example.test"};
    arrange(s.thread(id)).bots = {RoomBot{300, "b@example.test", "mac-b", "mine"}};
    auto scenario =
        s.scenario({{"steps",
                     {{{"tool", "Read"}, {"input", {{"file_path", "/etc/hostname"}}}},
                      {{"tool", "Bash"}, {"input", {{"command", "echo hi > note.txt"}}}},
                      {{"text", "done"}}}}});

    const TalkOrderPlan plan = *qtRun(s.svc->planTalkOrder(300, id, "tidy up"));
    ASSERT_EQ(int(plan.sender), int(TalkOrderSender::roomMember));
    std::optional<TalkOrderOutcome> outcome;
    // The coroutine holds its arguments itself; a capturing lambda's would dangle.
    auto order = [](ChatService* svc, TalkOrderPlan p,
                    std::optional<TalkOrderOutcome>* out) -> QCoro::Task<> {
        auto running = svc->runTalkOrder(std::move(p), "j1", "tidy up", 300);
        *out = co_await std::move(running);
    }(s.svc.get(), plan, &outcome);
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return s.thread(id)->approvals.size() == 1; }, 60000));
    EXPECT_EQ(s.thread(id)->approvals[0].tool, "Bash");
    ASSERT_TRUE(qtRun(s.ai->rules().resolveApproval(s.thread(id)->approvals[0].id, false)));
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return outcome.has_value(); }, 60000));

    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->text, "done");
    EXPECT_FALSE(QFile::exists(folder.path() + "/note.txt"));
    const auto calls = s.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(argvHas(calls[0], "--settings"));
    EXPECT_EQ(QString::fromStdString(calls[0]["cwd"].get<std::string>()), folder.path());
    const auto& hooks = calls[0]["hooks"];
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(hooks[0]["tool"], "Read");
    EXPECT_EQ(hooks[0]["decision"], "deny");
    EXPECT_EQ(hooks[1]["tool"], "Bash");
    EXPECT_EQ(hooks[1]["decision"], "deny");

    const ChatThread& room = *s.thread(id);
    const auto asked = std::find_if(room.messages.begin(), room.messages.end(),
                                    [](const ChatMessage& m) { return m.role == ChatRole::user; });
    ASSERT_NE(asked, room.messages.end());
    EXPECT_EQ(asked->text, "tidy up");
    EXPECT_EQ(asked->sender, "b@example.test");
    EXPECT_EQ(asked->clientMsgId, "talk-j1");
    EXPECT_EQ(asked->originVid, 300);

    const qsizetype before = room.messages.size();
    const TalkOrderOutcome again = *qtRun(s.svc->runTalkOrder(plan, "j1", "tidy up", 300));
    EXPECT_EQ(again.text, "done");
    EXPECT_EQ(s.thread(id)->messages.size(), before);
    EXPECT_EQ(s.calls().size(), 1u);
}

}  // namespace
}  // namespace vq::app
