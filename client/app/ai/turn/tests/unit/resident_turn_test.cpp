// Turns on resident engines, with the stand-in as real processes under a temporary HOME
// and the manual clock: a thread's follow-up goes to the same process with only what is
// new; crashes, stale context and failing starts fall back or restart; a stop ends the
// engine's whole group; other devices' "/compute" keeps a warm engine per key.
#include <signal.h>

#include <gtest/gtest.h>

#include "ai/turn/tests/unit/turn_test_support.h"

namespace {

using namespace vq::app;
using vq::test::arrange;
using namespace vq::app::turntest;
using aitest::Json;
using vq::test::qtRun;
using vq::test::qtWaitFor;

int loggedCount(const TurnStore& s, const QString& part) {
    int n = 0;
    for (const auto& l : s.core.lines) n += l.contains(part) ? 1 : 0;
    return n;
}

bool residentCall(const Json& call) {
    return call.contains("turn");
}

TEST(ResidentTurn, AFollowUpGoesToTheSameProcessWithOnlyTheNewMessages) {
    for (const char* engine : {"claude", "antigravity", "codex"}) {
        SCOPED_TRACE(engine);
        TurnStore s(QString::fromLatin1(engine), true, std::nullopt, /*resident=*/true);
        const QString id = s.newChat();
        s.post(id, QStringLiteral("message 1"));
        s.post(id, QStringLiteral("message 2"));
        const auto calls = s.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_TRUE(residentCall(calls[0]) && residentCall(calls[1]));
        EXPECT_EQ(calls[0]["pid"], calls[1]["pid"]);
        EXPECT_EQ(loggedCount(s, u8("엔진 기동")), 1);
        EXPECT_EQ(loggedCount(s, u8("runAi RESIDENT cold done")), 1);
        EXPECT_EQ(loggedCount(s, u8("runAi RESIDENT warm done")), 1);
        EXPECT_TRUE(promptOf(calls[0]).startsWith("TEST HARNESS"));
        const QString warm = promptOf(calls[1]);
        EXPECT_FALSE(warm.startsWith("TEST HARNESS")) << warm.left(120).toStdString();
        EXPECT_TRUE(warm.contains("User: message 2"));
        EXPECT_FALSE(warm.contains("User: message 1\n"));
        EXPECT_TRUE(s.last(id).text.startsWith("fake-")) << s.last(id).text.toStdString();
        EXPECT_EQ(s.ai->residentPool().length(), 1);
    }
}

TEST(ResidentTurn, CrashesAndStaleContextStartOver) {
    TurnStore s(QStringLiteral("claude"), true, std::nullopt, /*resident=*/true);
    // The fourth message kills the engine that hears it (engines read their scenario
    // from the environment they were started with).
    auto scenario = s.scenario(Json::parse(R"({
        "cases": [{"when": "message 4", "resident": true,
                   "steps": [{"text": "half", "form": "block"}], "signal": 9}]})"));
    const QString id = s.newChat();
    s.post(id, QStringLiteral("message 1"));
    const qint64 first = s.calls()[0]["pid"].get<qint64>();

    // Killed between turns: the next turn starts a new engine.
    ::kill(static_cast<pid_t>(first), SIGKILL);
    ASSERT_TRUE(qtWaitFor([&] { return s.ai->residentPool().get(id) == nullptr; }));
    s.post(id, QStringLiteral("message 2"));
    const qint64 second = s.calls()[1]["pid"].get<qint64>();
    EXPECT_NE(second, first);
    EXPECT_EQ(loggedCount(s, u8("runAi RESIDENT cold done")), 2);
    EXPECT_TRUE(promptOf(s.calls()[1]).startsWith("TEST HARNESS"));

    // The answer the engine gave is no longer the one before the new message.
    arrange(s.thread(id)).messages.last().text = QStringLiteral("edited elsewhere");
    s.post(id, QStringLiteral("message 3"));
    EXPECT_EQ(loggedCount(s, u8("resident: 스레드 ") + id + u8(" 콜드 재기동 — 대화 문맥 불일치")),
              1);
    EXPECT_NE(s.calls()[2]["pid"].get<qint64>(), second);
    EXPECT_TRUE(promptOf(s.calls()[2]).startsWith("TEST HARNESS"));

    // Dead mid-turn: the turn fails over to one one-shot run with the whole prompt.
    s.post(id, QStringLiteral("message 4"));
    const auto calls = s.calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_TRUE(residentCall(calls[3]));
    EXPECT_FALSE(residentCall(calls[4]));
    EXPECT_TRUE(promptOf(calls[4]).startsWith("TEST HARNESS"));
    EXPECT_TRUE(promptOf(calls[4]).contains("User: message 1\n"));
    EXPECT_EQ(loggedCount(s, u8("resident: 턴 실패 exit=-9")), 1);
    EXPECT_EQ(loggedCount(s, u8("→ 종전 runAi로 재시도")), 1);
    EXPECT_EQ(s.last(id).text, u8("fake-claude: Respond as the assistant to the latest user "
                                  "message. Output only your reply."));
    EXPECT_EQ(s.ai->residentPool().length(), 0);
}

TEST(ResidentTurn, TwoFailedColdStartsBanTheKindForTenMinutes) {
    TurnStore s(QStringLiteral("claude"), true, std::nullopt, /*resident=*/true);
    const QString id = s.newChat();
    auto scenario = s.scenario(Json::parse(R"({
        "cases": [{"when": "User:", "resident": true, "steps": [], "signal": 9}]})"));
    s.post(id, QStringLiteral("message 1"));
    s.post(id, QStringLiteral("message 2"));
    EXPECT_EQ(loggedCount(s, u8("resident: claude 콜드 연속 2회 실패 → 10분간 종전 경로")), 1);
    // Banned: straight to one-shot runs.
    s.post(id, QStringLiteral("message 3"));
    auto calls = s.calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_FALSE(residentCall(calls[4]));
    EXPECT_EQ(loggedCount(s, u8("엔진 기동")), 2);
    // Ten minutes on, the engine may stay resident again.
    scenario.reset();
    s.time.advance(AiTurns::kResidentBanMs);
    s.post(id, QStringLiteral("message 4"));
    calls = s.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_TRUE(residentCall(calls[5]));
    EXPECT_EQ(loggedCount(s, u8("엔진 기동")), 3);
}

TEST(ResidentTurn, AStopEndsTheTurnAndTheEnginesWholeGroup) {
    TurnStore s(QStringLiteral("claude"), true, std::nullopt, /*resident=*/true);
    const QString id = s.newChat();
    auto scenario = s.scenario(Json::parse(R"({"steps": [
        {"grandchild": true}, {"text": "partial answer"}, {"sleep_ms": 60000}]})"));
    auto task = s.svc->runTurnInThread(id, "slow", {}, std::nullopt, 0, std::nullopt);
    ASSERT_TRUE(qtWaitFor([&] {
        const auto e = s.ai->residentPool().get(id);
        return e && e->busy() && s.ai->runs().isRunning(id);
    }));
    const long group = s.ai->residentPool().get(id)->pid();
    // The child the engine left running.
    ASSERT_TRUE(qtWaitFor([&] { return aitest::groupRuns(group, "sleep"); }));
    EXPECT_EQ(s.ai->stopThread(id), 1);
    ASSERT_TRUE(qtWaitFor([&] { return !s.svc->isThreadBusy(id); }));
    EXPECT_TRUE(s.last(id).text.endsWith(u8("⏹ 중단됨"))) << s.last(id).text.toStdString();
    EXPECT_TRUE(qtWaitFor([&] { return aitest::processesInGroup(group).empty(); }));
    EXPECT_EQ(s.ai->residentPool().length(), 0);
    EXPECT_EQ(loggedCount(s, u8("→ 종전 runAi로 재시도")), 0);
}

// The app stops while a turn runs, on a resident engine and on a one-shot run alike: the
// turn answers as stopped within the wait for it, the engine's group goes, nothing is run
// again, and a turn asked for afterwards starts no engine.
TEST(ResidentTurn, TheAppsStopEndsARunningTurnAndStartsNoEngine) {
    for (const bool resident : {true, false}) {
        SCOPED_TRACE(resident ? "resident" : "one-shot");
        TurnStore s(QStringLiteral("claude"), true, std::nullopt, resident);
        const QString id = s.newChat();
        auto scenario = s.scenario(Json::parse(R"({"steps": [
            {"grandchild": true}, {"text": "partial answer"}, {"hang": true}]})"));
        auto task = s.svc->runTurnInThread(id, "long", {}, std::nullopt, 0, std::nullopt);
        ASSERT_TRUE(qtWaitFor([&] { return s.ai->runs().isRunning(id) && s.calls().size() == 1; }));
        const long group = s.calls()[0]["pgid"].get<long>();
        ASSERT_TRUE(qtWaitFor([&] { return aitest::groupRuns(group, "sleep"); }));
        s.ai->endRuns();
        EXPECT_TRUE(s.ai->drainRuns(std::chrono::seconds(30)));
        EXPECT_TRUE(s.last(id).text.endsWith(u8("⏹ 중단됨"))) << s.last(id).text.toStdString();
        EXPECT_EQ(s.last(id).role, ChatRole::assistant);
        EXPECT_TRUE(qtWaitFor([&] { return aitest::processesInGroup(group).empty(); }));
        EXPECT_EQ(loggedCount(s, u8("재시도")), 0);
        EXPECT_EQ(s.ai->residentPool().length(), 0);

        s.post(id, QStringLiteral("after the stop"));
        EXPECT_EQ(s.calls().size(), 1u);
        EXPECT_EQ(s.last(id).text, u8("⏹ 중단됨"));
        qtRun(std::move(task));
    }
}

TEST(ResidentTurn, GuestComputeKeepsOneWarmEnginePerKey) {
    TurnStore s(QStringLiteral("claude"), true, std::nullopt, /*resident=*/true);
    auto compute = [&](const QString& prompt, bool warm) -> std::optional<AiResult> {
        std::optional<AiResult> out;
        bool cold = false;
        auto body = [&]() -> QCoro::Task<> {
            try {
                auto runGuestComputeTask =
                    s.ai->runGuestCompute(prompt, 7, QStringLiteral("compute-1"),
                                          QStringLiteral("guest:9:k"), {}, warm, true);
                out = co_await std::move(runGuestComputeTask);
            } catch (const RemoteColdRequired&) {
                cold = true;
            }
        };
        EXPECT_TRUE(qtRun(body()));
        EXPECT_EQ(cold, !out.has_value());
        return out;
    };
    // Nothing warm yet: a warm request is sent back for the whole prompt.
    EXPECT_FALSE(compute("first", true));
    ASSERT_TRUE(compute("first", false));
    const auto again = compute("second", true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "fake-claude: second");
    auto calls = s.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["pid"], calls[1]["pid"]);
    EXPECT_TRUE(argvHas(calls[0], "--tools"));
    EXPECT_EQ(loggedCount(s, u8("guestCompute warm done key=guest:9:k")), 1);
    EXPECT_EQ(s.ai->hostLoad().usage.entries(QStringLiteral("7")).size(), 2);
    // The engine is killed: the next warm request needs the whole prompt again.
    ::kill(static_cast<pid_t>(calls[0]["pid"].get<qint64>()), SIGKILL);
    ASSERT_TRUE(qtWaitFor([&] { return s.ai->residentPool().get("guest:9:k") == nullptr; }));
    EXPECT_FALSE(compute("third", true));
}

TEST(ResidentTurn, LowMemoryLetsNoNewEngineInAndKeepsTheWarmOnes) {
    TurnStore s(QStringLiteral("claude"), true, std::nullopt, /*resident=*/true);
    const QString warm = s.newChat();
    s.post(warm, QStringLiteral("message 1"));
    s.lowMemory = true;
    // The running engine goes on.
    s.post(warm, QStringLiteral("message 2"));
    ASSERT_EQ(s.calls().size(), 2u);
    EXPECT_EQ(s.calls()[0]["pid"], s.calls()[1]["pid"]);
    EXPECT_TRUE(s.last(warm).text.startsWith("fake-")) << s.last(warm).text.toStdString();
    // A thread without one gets no process at all, and says why.
    const QString other = s.newChat();
    s.post(other, QStringLiteral("hello"));
    EXPECT_EQ(s.calls().size(), 2u);
    EXPECT_EQ(s.last(other).role, ChatRole::system);
    EXPECT_TRUE(s.last(other).text.startsWith(
        u8("⚠️ 메모리가 부족해 AI 엔진을 더 띄우지 않습니다")))
        << s.last(other).text.toStdString();
    EXPECT_EQ(s.ai->residentPool().length(), 1);
    // Nor does another device's first "/compute".
    bool low = false;
    auto guest = [&]() -> QCoro::Task<> {
        try {
            auto runGuestComputeTask =
                s.ai->runGuestCompute(QStringLiteral("hi"), 7, QStringLiteral("compute-1"),
                                      QStringLiteral("guest:9:k"), {}, false, true);
            co_await std::move(runGuestComputeTask);
        } catch (const ResidentMemoryLow&) {
            low = true;
        }
    };
    EXPECT_TRUE(qtRun(guest()));
    EXPECT_TRUE(low);
    EXPECT_EQ(s.calls().size(), 2u);
    // Memory back: the thread starts its engine and is answered.
    s.lowMemory = false;
    s.post(other, QStringLiteral("again"));
    EXPECT_TRUE(s.last(other).text.startsWith("fake-")) << s.last(other).text.toStdString();
    EXPECT_EQ(s.ai->residentPool().length(), 2);
}

TEST(ResidentTurn, DroppingEndsTheEngines) {
    TurnStore s(QStringLiteral("claude"), true, std::nullopt, /*resident=*/true);
    QList<long> groups;
    for (int i = 0; i < 3; ++i) {
        const QString id = s.newChat();
        s.post(id, QStringLiteral("hello"));
        groups << s.ai->residentPool().get(id)->pid();
    }
    EXPECT_EQ(s.ai->residentPool().length(), 3);
    s.ai->dropAllResident(true);
    EXPECT_EQ(s.ai->residentPool().length(), 0);
    for (long g : groups)
        EXPECT_TRUE(qtWaitFor([&] { return aitest::processesInGroup(g).empty(); }));
}

}  // namespace
