// The turn gate, the usage window, the memory facts and the watchdog.
#include <gtest/gtest.h>

#include <QObject>

#include <stdexcept>

#include <qcoro/qcorosignal.h>

#include "ai/host/host_load.h"
#include "qt_gate.h"
#include "qt_testutil.h"

namespace vq::app {
namespace {

TEST(TurnGate, LimitFromProcessors) {
    const std::pair<int, int> cases[] = {{8, 7}, {2, 2}, {1, 2}, {0, 2}, {3, 2}, {16, 15}};
    for (auto [cpus, limit] : cases) EXPECT_EQ(TurnGate::defaultLimitFor(cpus), limit) << cpus;
    EXPECT_GE(TurnGate::defaultLimit(), 2);
}

struct Turn {
    vq::test::Gate gate;  // releases the turn
    bool started = false, finished = false, fail = false;
    QString error;
    void release(bool failing = false) {
        fail = failing;
        gate.open();
    }
};

// Three turns through a gate of two: the third waits until one of the first two ends,
// the status line says so meanwhile, and a failing turn frees its slot too.
TEST(TurnGate, ThirdTurnWaitsForASlot) {
    HostLoad load(2);
    Turn turns[4];
    auto turn = [&load](Turn& t) -> QCoro::Task<> {
        try {
            std::function<QCoro::Task<int>()> action = [&t]() -> QCoro::Task<int> {
                t.started = true;
                co_await t.gate.next();
                if (t.fail) throw std::runtime_error("turn failed");
                co_return 1;
            };
            auto running = load.gate.run<int>(std::move(action));
            co_await std::move(running);
        } catch (const std::exception& e) {
            t.error = QString::fromUtf8(e.what());
        }
        t.finished = true;
    };
    EXPECT_EQ(load.statusLine(), QString::fromUtf8("동시 실행 0/2"));
    auto a = turn(turns[0]);
    auto b = turn(turns[1]);
    auto c = turn(turns[2]);
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return turns[0].started && turns[1].started; }));
    EXPECT_FALSE(turns[2].started);
    EXPECT_EQ(load.gate.waiting(), 1);
    EXPECT_EQ(load.statusLine(), QString::fromUtf8("동시 실행 2/2 · 대기 1"));

    turns[0].release(/*failing=*/true);
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return turns[0].finished && turns[2].started; }));
    EXPECT_EQ(turns[0].error, "turn failed");
    EXPECT_EQ(load.statusLine(), QString::fromUtf8("동시 실행 2/2"));

    turns[1].release();
    turns[2].release();
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return turns[1].finished && turns[2].finished; }));
    EXPECT_EQ(load.gate.running(), 0);
    EXPECT_EQ(load.gate.waiting(), 0);
    // The slots are free again: a new turn starts at once.
    auto d = turn(turns[3]);
    EXPECT_TRUE(turns[3].started);
    turns[3].release();
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return turns[3].finished; }));
}

TEST(UsageWindow, PrunesEntriesOlderThanAnHour) {
    UsageWindow w;
    const qint64 t0 = 1'000'000'000;
    w.record("", t0, 5);  // ignored
    w.record("guest", t0, 1000);
    w.record("guest", t0 + 30 * 60'000, 2000);
    EXPECT_EQ(w.entries("guest").size(), 2);
    w.record("guest", t0 + 61 * 60'000, 3000);
    ASSERT_EQ(w.entries("guest").size(), 2);
    EXPECT_EQ(w.entries("guest").first().startMs, t0 + 30 * 60'000);
    EXPECT_EQ(w.total("guest"), 6000);  // the running total keeps everything
    EXPECT_TRUE(w.entries("").isEmpty());
}

TEST(Memory, TotalKnownAvailableNotAndWatchdogStaysOk) {
    const auto total = SystemMemory::total();
    ASSERT_TRUE(total);
    EXPECT_GT(*total, qint64(64) << 20);
    EXPECT_FALSE(SystemMemory::available());
    ManualAppTime time;
    MemoryWatchdog dog(time);
    dog.start();
    dog.start();  // one timer only
    EXPECT_EQ(time.pendingTimers(), 1);
    time.advance(MemoryWatchdog::kPeriodMs * 3);
    EXPECT_EQ(dog.level(), MemoryLevel::ok);
    EXPECT_FALSE(dog.availableMb());
    EXPECT_FALSE(dog.notice());
}

}  // namespace
}  // namespace vq::app
