// The pool of resident engines on the manual clock: its size by memory, eviction of the
// engine idle longest, growth while every engine works, replacement within a thread,
// the idle sweep and dead engines found on lookup. Engines here have no process: the
// pool only sees their state.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "ai/engine/stream_parsers.h"
#include "ai/engines/resident_engine.h"
#include "ai/engines/resident_pool.h"
#include "ai/engines/resident_protocols.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace vq::app::resident_pool_test {

using vq::test::qtWaitFor;

constexpr qint64 kGiB = 1024LL * 1024 * 1024;

struct PoolRig {
    ManualAppTime time;
    QStringList logs;
    ResidentPool pool{time, [this](const QString& l) { logs << l; }, 4 * kGiB};

    std::shared_ptr<ResidentEngine> engine(const QString& thread) {
        return ResidentEngine::detached(
            time, thread, std::make_unique<ClaudeResidentProtocol>(),
            [this](const QString& l) { logs << l; },
            [](const QByteArray&, QString*) { return true; });
    }
    // Puts an engine for each thread, a minute apart, so the first is the oldest.
    void fill(const QStringList& threads) {
        for (const QString& t : threads) {
            time.advance(60'000);
            pool.put(engine(t), {});
        }
    }
    QStringList keys() const {
        QStringList out;
        for (const auto& e : pool.engines()) out << e->threadId();
        return out;
    }
};

// Holds a turn open on an engine until the test ends it.
struct OpenTurn {
    explicit OpenTurn(std::shared_ptr<ResidentEngine> e) : engine(std::move(e)) {
        task.emplace(run());
    }
    QCoro::Task<> run() {
        auto runTurnTask = engine->runTurn(QStringLiteral("p"), parser, {});
        co_await std::move(runTurnTask);
        done = true;
    }
    std::shared_ptr<ResidentEngine> engine;
    ClaudeStreamParser parser;
    bool done = false;
    std::optional<QCoro::Task<>> task;
};

TEST(ResidentPool, CapFollowsMemory) {
    struct Case {
        std::optional<qint64> memory;
        int cap;
    };
    const Case cases[] = {
        {1 * kGiB, 2},
        {2 * kGiB, 2},
        {16 * kGiB, 26},
        {std::nullopt, 4},
        {0, 2},
        // exactly one engine's share above the base, and one byte short of it
        {524'288'000LL + 3 * 629'145'600LL, 3},
        {524'288'000LL + 3 * 629'145'600LL - 1, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResidentPool::capForRam(c.memory), c.cap) << c.memory.value_or(-1);
    PoolRig rig;
    EXPECT_EQ(rig.pool.cap(), 5);
}

TEST(ResidentPool, AFullPoolEvictsTheEngineIdleLongest) {
    PoolRig rig;
    rig.fill({"a", "b", "c", "d", "e"});
    // "a" is used again: "b" is now idle longest.
    rig.time.advance(1000);
    rig.pool.get("a")->touch();
    const auto b = rig.pool.get("b");
    rig.fill({"f"});
    EXPECT_EQ(rig.pool.length(), 5);
    EXPECT_FALSE(rig.keys().contains("b"));
    EXPECT_TRUE(b->dead());
    EXPECT_TRUE(rig.logs.contains(QString::fromUtf8("resident: 상한(5) — 스레드 b 엔진 정리")));
}

TEST(ResidentPool, AFullPoolOfBusyEnginesGrows) {
    PoolRig rig;
    rig.fill({"a", "b", "c", "d", "e"});
    std::vector<std::unique_ptr<OpenTurn>> turns;
    for (const auto& e : rig.pool.engines()) turns.push_back(std::make_unique<OpenTurn>(e));
    for (const auto& t : turns) ASSERT_TRUE(t->engine->busy());
    rig.fill({"f"});
    EXPECT_EQ(rig.pool.length(), 6);
    // With one engine idle again the next addition takes the pool back to its cap...
    turns[2]->engine->routeLine(QStringLiteral(R"({"type":"result","result":"x"})"));
    ASSERT_TRUE(qtWaitFor([&] { return !turns[2]->engine->busy(); }));
    rig.fill({"g"});
    // ...closing idle engines, oldest first, until the newcomer fits under it.
    EXPECT_EQ(rig.keys(), (QStringList{"a", "b", "d", "e", "g"}));
    rig.fill({"h"});
    EXPECT_EQ(rig.keys(), (QStringList{"a", "b", "d", "e", "h"}));
    for (auto& t : turns) EXPECT_TRUE(vq::test::qtRun(t->engine->close(true)));
    for (auto& t : turns) EXPECT_TRUE(qtWaitFor([&] { return t->done; }));
}

TEST(ResidentPool, TheSameThreadReplacesItsEngine) {
    PoolRig rig;
    const auto first = rig.engine("t");
    rig.pool.put(first, {});
    const auto second = rig.engine("t");
    rig.pool.put(second, {});
    EXPECT_EQ(rig.pool.length(), 1);
    EXPECT_EQ(rig.pool.get("t"), second);
    EXPECT_TRUE(first->dead());
    EXPECT_FALSE(second->dead());
}

TEST(ResidentPool, IdleSweepAndDeadEngines) {
    PoolRig rig;
    EXPECT_FALSE(rig.pool.sweeping());
    rig.pool.put(rig.engine("idle"), {});
    rig.pool.put(rig.engine("used"), {});
    rig.pool.put(rig.engine("gone"), {});
    EXPECT_TRUE(rig.pool.sweeping());
    // One minute short of the idle limit: every sweep so far kept them.
    rig.time.advance(ResidentPool::kIdleMs - 60'000);
    EXPECT_EQ(rig.pool.length(), 3);
    rig.pool.get("used")->touch();
    // A dead engine leaves at the next lookup.
    auto gone = rig.pool.get("gone");
    EXPECT_TRUE(vq::test::qtRun(gone->close(true)));
    EXPECT_EQ(rig.pool.get("gone"), nullptr);
    EXPECT_EQ(rig.pool.length(), 2);
    // The 30th minute closes the idle one; the one used 29 minutes ago stays.
    rig.time.advance(60'000);
    EXPECT_EQ(rig.keys(), QStringList{"used"});
    EXPECT_TRUE(
        rig.logs.contains(QString::fromUtf8("resident: 스레드 idle 유휴 30분 — 엔진 정리")));
    rig.time.advance(ResidentPool::kIdleMs);
    EXPECT_EQ(rig.pool.length(), 0);
    EXPECT_FALSE(rig.pool.sweeping());
}

TEST(ResidentPool, DropAndDropAllCloseWhatTheyTake) {
    PoolRig rig;
    rig.fill({"a", "b", "c"});
    const auto engines = rig.pool.engines();
    EXPECT_TRUE(vq::test::qtRun(rig.pool.drop("b", {}, true)));
    EXPECT_TRUE(engines[1]->dead());
    EXPECT_EQ(rig.pool.length(), 2);
    EXPECT_TRUE(vq::test::qtRun(rig.pool.drop("nobody", {})));
    EXPECT_TRUE(vq::test::qtRun(rig.pool.dropAll({}, true)));
    EXPECT_EQ(rig.pool.length(), 0);
    for (const auto& e : engines) EXPECT_TRUE(e->dead());
    EXPECT_EQ(rig.logs.filter(QString::fromUtf8("엔진 종료 (force=true")).size(), 3);
}

}  // namespace vq::app::resident_pool_test
