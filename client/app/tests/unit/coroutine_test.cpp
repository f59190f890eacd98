// Fire-and-forget work (sendLog, the tick's "without waiting" steps) relies on a
// task that nobody awaits still running to its end on the event loop.
#include <gtest/gtest.h>

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "qt_testutil.h"

namespace {

QCoro::Task<> twoSteps(QStringList* trace) {
    trace->append("start");
    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    trace->append("middle");
    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    trace->append("end");
}

TEST(Coroutines, UnawaitedTaskRunsToItsEnd) {
    QStringList trace;
    twoSteps(&trace);  // the task object is dropped at once
    EXPECT_EQ(trace, QStringList({"start"}));
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return trace.size() == 3; }));
    EXPECT_EQ(trace, QStringList({"start", "middle", "end"}));
}

}  // namespace
