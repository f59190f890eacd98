#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "testutil.h"
#include "vq/common/thread.h"
#include "vq/common/thread_name.h"

using namespace vq;
using namespace std::chrono_literals;

TEST(Thread, NamedBodyRunsAndJoins) {
    std::string seen;
    auto t = start_thread(
        "worker-1", [&] { seen = current_thread_name(); }, nullptr);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->join_for(5s));
    EXPECT_FALSE(t->joinable());
    EXPECT_EQ(seen, "worker-1");
}

TEST(Thread, PanicIsReportedAndEndsOnlyThatThread) {
    std::string what;
    auto t = start_thread(
        "bad", [] { throw std::runtime_error("boom"); }, [&](const std::string& w) { what = w; });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_EQ(what, "boom");
    EXPECT_EQ(panic_line("bad", what), "panic in thread 'bad': boom");
    EXPECT_EQ(panic_line("", "x"), "panic in thread '<unnamed>': x");
}

TEST(Thread, BoundedJoinLeavesARunningThreadAlone) {
    StopSignal stop;
    auto t = start_thread(
        "sleeper", [&] { stop.wait_for(1h); }, nullptr);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->join_for(20ms));
    EXPECT_FALSE(t->finished());
    stop.raise();
    EXPECT_TRUE(t->join_for(5s));
}

TEST(ThreadGroup, JoinAllNamesWhatDidNotEndAndRefusesLaterStarts) {
    auto stop = std::make_shared<StopSignal>();
    auto stuck = std::make_shared<StopSignal>();
    ThreadGroup group;
    ASSERT_TRUE(group.start(
        "quick", [stop] { stop->wait_for(1h); }, nullptr));
    ASSERT_TRUE(group.start(
        "stuck", [stuck] { stuck->wait_for(1h); }, nullptr));
    EXPECT_EQ(group.running(), 2u);
    stop->raise();
    EXPECT_EQ(group.join_all(200ms), std::vector<std::string>{"stuck"});
    EXPECT_FALSE(group.start(
        "late", [] {}, nullptr));
    stuck->raise();  // the detached thread owns what it uses and ends alone
}

TEST(ThreadGroup, FinishedThreadsAreReapedOnTheWay) {
    ThreadGroup group;
    std::atomic<int> runs{0};
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(group.start(
            "job", [&] { ++runs; }, nullptr));
        ASSERT_TRUE(vq::test::wait_until([&] { return group.running() == 0; }));
    }
    EXPECT_TRUE(group.join_all(5s).empty());
    EXPECT_EQ(runs.load(), 50);
}
