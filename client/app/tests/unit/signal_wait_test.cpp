// Waiting for the first of several signals: one resumption however often they fire,
// never from inside the emission, and the time limit. Waiting for real child processes
// to start and to end.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTimer>

#include "qt_testutil.h"
#include "util/signal_wait.h"

namespace {

using vq::app::AnyOf;
using vq::app::processFinished;
using vq::app::processStarted;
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

TEST(ProcessWait, StartAndEnd) {
    struct Case {
        const char* what;
        QString program;
        QStringList args;
        bool started;
        bool ended;  // within the limit
    };
    const Case cases[] = {
        {"quick exit", "sh", {"-c", "exit 3"}, true, true},
        {"killed by a signal", "sh", {"-c", "kill -9 $$"}, true, true},
        {"outlives the limit", "sleep", {"30"}, true, false},
        {"no such program", "/nonexistent/program", {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QProcess p;
        p.start(c.program, c.args);
        auto started = vq::test::qtRun(processStarted(p, 10s));
        ASSERT_TRUE(started.has_value());
        EXPECT_EQ(*started, c.started);
        auto ended = vq::test::qtRun(processFinished(p, c.ended ? 10s : 300ms));
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(*ended, c.ended);
        if (c.ended) {
            EXPECT_EQ(p.state(), QProcess::NotRunning);
        }
        p.kill();
        p.waitForFinished(5000);
    }
}

}  // namespace
