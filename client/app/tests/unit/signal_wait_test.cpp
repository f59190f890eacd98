// Waiting for the first of several signals: one resumption however often they fire,
// never from inside the emission, and the time limit.
#include <gtest/gtest.h>

#include <QTimer>

#include "qt_testutil.h"
#include "util/signal_wait.h"

namespace {

using vq::app::AnyOf;
using vq::app::waitAny;
using namespace std::chrono_literals;

TEST(SignalWait, FirstSignalWinsOnce) {
    AnyOf w;
    int resumed = 0;
    std::optional<bool> got;
    bool emitting = false;
    auto body = [](AnyOf* src, int* n, std::optional<bool>* out, bool* inEmit) -> QCoro::Task<> {
        *out = co_await waitAny(src, 10s);
        EXPECT_FALSE(*inEmit);
        ++*n;
        // A second wait on the same source is not woken by the first one's signals.
        auto second = co_await waitAny(src, 200ms);
        EXPECT_FALSE(second);
        ++*n;
    };
    auto t = body(&w, &resumed, &got, &emitting);
    emitting = true;
    emit w.fired();
    emit w.fired();
    emit w.fired();
    emitting = false;
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return resumed == 2; }));
    EXPECT_EQ(got, true);
}

TEST(SignalWait, TimeLimit) {
    AnyOf w;
    auto r = vq::test::qtRun(waitAny(&w, 50ms));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
}

}  // namespace
