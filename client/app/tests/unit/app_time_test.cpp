// The injected time source: manual time fires timers in due order at their due time,
// cancels with the handle, skips calls whose context is gone, and wakes sleeping
// coroutines; the system time's sleep really waits on the loop.
#include <gtest/gtest.h>

#include <QObject>

#include <memory>

#include "qt_testutil.h"
#include "util/app_time.h"

namespace {

using vq::app::AppTime;
using vq::app::ManualAppTime;

TEST(AppTime, ManualTimersFireInDueOrderAtTheirTime) {
    ManualAppTime time(5'000);
    QStringList trace;
    auto log = [&](const QString& what) {
        return [&trace, &time, what] {
            trace.append(what + "@" + QString::number(time.monotonicMs()));
        };
    };
    auto late = time.after(300, nullptr, log("late"));
    auto early = time.after(100, nullptr, log("early"));
    auto tie = time.after(100, nullptr, log("tie"));
    auto beat = time.every(120, nullptr, log("beat"));
    time.advance(99);
    EXPECT_TRUE(trace.isEmpty());
    time.advance(250);
    EXPECT_EQ(trace, QStringList({"early@100", "tie@100", "beat@120", "beat@240", "late@300"}));
    EXPECT_EQ(time.monotonicMs(), 349);
    EXPECT_EQ(time.nowMs(), 5'349);
    EXPECT_FALSE(early->isActive());
    EXPECT_TRUE(beat->isActive());
    beat.reset();
    time.advance(1'000);
    EXPECT_EQ(trace.size(), 5);
    EXPECT_EQ(time.pendingTimers(), 0);
}

TEST(AppTime, ManualSkipsStoppedAndOrphanedCalls) {
    ManualAppTime time;
    int calls = 0;
    auto context = std::make_unique<QObject>();
    auto orphaned = time.after(10, context.get(), [&] { ++calls; });
    auto stopped = time.after(10, nullptr, [&] { ++calls; });
    stopped->stop();
    context.reset();
    // A call that schedules another one in the same span runs it too.
    std::unique_ptr<vq::app::AppTimer> chained;
    auto first = time.after(5, nullptr, [&] {
        ++calls;
        chained = time.after(5, nullptr, [&] { ++calls; });
    });
    time.advance(20);
    EXPECT_EQ(calls, 2);
}

QCoro::Task<> napThenMark(AppTime& time, qint64 ms, QStringList* trace, QString mark) {
    co_await time.sleep(ms);
    trace->append(mark);
}

TEST(AppTime, SleepsWakeWhenManualTimePasses) {
    ManualAppTime time;
    QStringList trace;
    auto a = napThenMark(time, 25'000, &trace, "long poll");
    auto b = napThenMark(time, 30, &trace, "short");
    time.advance(29);
    EXPECT_TRUE(trace.isEmpty());
    time.advance(1);
    EXPECT_EQ(trace, QStringList({"short"}));
    time.advance(25'000);
    EXPECT_EQ(trace, QStringList({"short", "long poll"}));
}

TEST(AppTime, SystemSleepWaitsOnTheLoop) {
    QStringList trace;
    auto& time = AppTime::system();
    const qint64 started = time.monotonicMs();
    auto task = napThenMark(time, 30, &trace, "woke");
    EXPECT_TRUE(trace.isEmpty());
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return !trace.isEmpty(); }));
    EXPECT_GE(time.monotonicMs() - started, 25);
}

}  // namespace
