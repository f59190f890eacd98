// A service's detached work: counted while it runs, its failures logged once per window,
// waited for by settle() and by the scope's end.
#include <gtest/gtest.h>

#include <stdexcept>

#include "qt_testutil.h"
#include "util/app_time.h"
#include "util/task_scope.h"

namespace {

using vq::app::AnyOf;
using vq::app::ManualAppTime;
using vq::app::TaskScope;
using vq::app::ThrottledLog;
using vq::test::qtRun;

// Work that ends when the test says so, and then fails or not.
struct WorkGate {
    AnyOf open;
    bool opened = false;
    void release() {
        opened = true;
        emit open.fired();
    }
};

QCoro::Task<> gatedWork(WorkGate* gate, const char* failure) {
    while (!gate->opened) co_await vq::app::waitAny(&gate->open, std::chrono::hours(1));
    if (failure) throw std::runtime_error(failure);
}

TEST(ThrottledLogTest, RepeatsWithinTheWindowAreCountedOnTheNextLine) {
    ManualAppTime time;
    QStringList lines;
    ThrottledLog log(
        time, [&](const QString& l) { lines << l; }, 60'000);
    struct Step {
        qint64 advanceMs;
        const char* line;
        QStringList expectedSoFar;
    };
    const Step steps[] = {
        {0, "tick: HTTP 503", {"tick: HTTP 503"}},
        {10'000, "tick: HTTP 503", {"tick: HTTP 503"}},
        {10'000, "tick: other", {"tick: HTTP 503", "tick: other"}},
        {10'000, "tick: HTTP 503", {"tick: HTTP 503", "tick: other"}},
        // The window of the first line is over: it comes again with its count.
        {31'000,
         "tick: HTTP 503",
         {"tick: HTTP 503", "tick: other", "tick: HTTP 503 (2 more like it)"}},
        {60'000,
         "tick: HTTP 503",
         {"tick: HTTP 503", "tick: other", "tick: HTTP 503 (2 more like it)", "tick: HTTP 503"}},
        {10'000,
         "tick: HTTP 503",
         {"tick: HTTP 503", "tick: other", "tick: HTTP 503 (2 more like it)", "tick: HTTP 503"}},
        // Another line after the window: the count still held is said first, not lost.
        {61'000,
         "tick: other",
         {"tick: HTTP 503", "tick: other", "tick: HTTP 503 (2 more like it)", "tick: HTTP 503",
          "tick: HTTP 503 (1 more like it)", "tick: other"}},
    };
    for (const auto& s : steps) {
        time.advance(s.advanceMs);
        log.log(QString::fromLatin1(s.line));
        EXPECT_EQ(lines, s.expectedSoFar) << s.line;
    }
}

// Lines that quote what differs from one request to the next (a room, a size) are one
// line a window by their key: the first is said, the others counted on the next.
TEST(ThrottledLogTest, LinesOfOneKeyAreSaidOnceAWindow) {
    ManualAppTime time;
    QStringList lines;
    ThrottledLog log(
        time, [&](const QString& l) { lines << l; }, 60'000);
    for (int i = 0; i < 1000; ++i)
        log.log(QStringLiteral("refused 77"), QStringLiteral("refused 77: room %1").arg(i));
    log.log(QStringLiteral("refused 78"), QStringLiteral("refused 78: room 5"));
    EXPECT_EQ(lines, QStringList({"refused 77: room 0", "refused 78: room 5"}));
    time.advance(60'000);
    log.log(QStringLiteral("refused 77"), QStringLiteral("refused 77: room 1000"));
    EXPECT_EQ(lines, QStringList({"refused 77: room 0", "refused 78: room 5",
                                  "refused 77: room 1000 (999 more like it)"}));
}

TEST(TaskScopeTest, CountsLogsAndSettles) {
    ManualAppTime time;
    QStringList lines;
    WorkGate ok, bad, badAgain;
    auto scope = std::make_unique<TaskScope>("svc", time, [&](const QString& l) { lines << l; });
    scope->start(gatedWork(&ok, nullptr));
    scope->start(gatedWork(&bad, "no answer"));
    scope->start(gatedWork(&badAgain, "no answer"));
    EXPECT_EQ(scope->pending(), 3);

    bool settled = false;
    auto settling = [](TaskScope* s, bool* out) -> QCoro::Task<> {
        co_await s->settle();
        *out = true;
    }(scope.get(), &settled);
    ok.release();
    bad.release();
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return scope->pending() == 1; }));
    EXPECT_FALSE(settled);
    EXPECT_EQ(lines, QStringList({"svc: no answer"}));
    badAgain.release();
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return settled; }));
    // The same failure again within the minute: counted, not written.
    EXPECT_EQ(lines, QStringList({"svc: no answer"}));

    // The owner's end waits for what still runs.
    WorkGate late;
    scope->start(gatedWork(&late, nullptr));
    QTimer::singleShot(0, [&] { late.release(); });
    EXPECT_TRUE(scope->drain(TaskScope::kDrainLimit));
    EXPECT_TRUE(late.opened);
    EXPECT_EQ(scope->pending(), 0);
}

// The scope's own end runs no slots: a piece still running is said in the log, not
// waited for, and when it ends later it finds only what it shares with the scope.
TEST(TaskScopeTest, DestructorRunsNoSlotsAndLeavesTheRestSafe) {
    ManualAppTime time;
    QStringList lines;
    WorkGate stillRunning;
    bool otherSlotRan = false;
    {
        TaskScope scope("svc", time, [&](const QString& l) { lines << l; });
        scope.start(gatedWork(&stillRunning, "failed after its scope"));
        QTimer::singleShot(0, [&] { otherSlotRan = true; });
    }
    EXPECT_FALSE(otherSlotRan);
    EXPECT_EQ(lines, QStringList({"svc: 1 piece(s) of work still running at teardown"}));
    stillRunning.release();
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return otherSlotRan; }));
    // Its failure still reaches the log it shared.
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return lines.size() == 2; }));
    EXPECT_EQ(lines.last(), QStringLiteral("svc: failed after its scope"));
}

}  // namespace
