#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "backup/watch.h"

using namespace vq;
using namespace vq::backup::watch;
using namespace std::chrono_literals;

namespace {

// Paths that arrive at set instants of a fake clock; waiting moves the clock.
class ScriptedSource final : public PathSource {
  public:
    explicit ScriptedSource(FakeClock& clock) : clock_(clock), start_(clock.now()) {}

    void at(Duration offset, std::string path) {
        events_.emplace(start_ + offset, std::move(path));
    }
    void close_at(Duration offset) { closed_at_ = start_ + offset; }

    Recv recv(Duration max_wait, std::string& out) override {
        ++recv_calls;
        Instant now = clock_.now();
        if (!events_.empty() && events_.begin()->first <= now) return pop(out);
        if (events_.empty() && closed_at_ && *closed_at_ <= now) return Recv::Closed;
        Instant until = now + max_wait;
        if (!events_.empty() && events_.begin()->first <= until) {
            clock_.advance(events_.begin()->first - now);
            return pop(out);
        }
        if (events_.empty() && closed_at_ && *closed_at_ <= until) {
            clock_.advance(*closed_at_ - now);
            return Recv::Closed;
        }
        clock_.advance(max_wait);
        return Recv::Timeout;
    }
    void sleep(Duration d) override { clock_.advance(d); }

    int recv_calls = 0;

  private:
    Recv pop(std::string& out) {
        out = events_.begin()->second;
        events_.erase(events_.begin());
        return Recv::Path;
    }
    FakeClock& clock_;
    Instant start_;
    std::multimap<Instant, std::string> events_;
    std::optional<Instant> closed_at_;
};

struct Delivery {
    Duration at;
    std::vector<std::string> paths;
};

struct DebouncerTest : ::testing::Test {
    FakeClock clock;
    Instant start = clock.now();
    ScriptedSource source{clock};
    Debouncer deb{source, clock};

    // Asks with 1 s time-outs, as the engine does, until `until` has passed.
    std::vector<Delivery> run(Duration until) {
        std::vector<Delivery> out;
        while (clock.now() - start < until) {
            auto sig = deb.next_signal(1s);
            if (auto* p = std::get_if<backup::watch::Paths>(&sig)) {
                std::sort(p->paths.begin(), p->paths.end());
                out.push_back({clock.now() - start, p->paths});
            }
            EXPECT_FALSE(std::holds_alternative<Rescan>(sig))
                << "at " << (clock.now() - start).count();
        }
        return out;
    }
};

TEST_F(DebouncerTest, DeliversOnceSettled) {
    struct Case {
        const char* name;
        std::vector<std::pair<Duration, std::string>> events;
        std::vector<std::pair<Duration, std::vector<std::string>>> want;
    };
    std::vector<std::pair<Duration, std::string>> rewrites;
    for (int s = 0; s <= 20; ++s)
        rewrites.push_back({std::chrono::seconds(s) + 100ms, "/r/log.txt"});
    const Case cases[] = {
        {"written once", {{1s, "/r/a"}}, {{6s, {"/r/a"}}}},
        {"rewritten every second for 20 s", rewrites, {{25s + 100ms, {"/r/log.txt"}}}},
        {"two files 3 s apart", {{1s, "/r/a"}, {4s, "/r/b"}}, {{6s, {"/r/a"}}, {9s, {"/r/b"}}}},
        {"same instant, one answer",
         {{2s, "/r/b"}, {2s, "/r/a"}, {2s, "/r/a"}},
         {{7s, {"/r/a", "/r/b"}}}},
        {"oldest not moved by a newer change",
         {{1s, "/r/a"}, {2s, "/r/b"}, {3s, "/r/a"}},
         {{7s, {"/r/b"}}, {8s, {"/r/a"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clk;
        ScriptedSource src(clk);
        Debouncer d(src, clk);
        Instant t0 = clk.now();
        for (const auto& [at, p] : c.events) src.at(at, p);
        std::vector<std::pair<Duration, std::vector<std::string>>> got;
        while (clk.now() - t0 < 60s) {
            auto sig = d.next_signal(1s);
            if (auto* p = std::get_if<backup::watch::Paths>(&sig)) {
                std::sort(p->paths.begin(), p->paths.end());
                got.push_back({clk.now() - t0, p->paths});
            }
        }
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.want[i].first) << "answer " << i;
            EXPECT_EQ(got[i].second, c.want[i].second) << "answer " << i;
        }
    }
}

TEST_F(DebouncerTest, RewriteJustBeforeSettlingWaitsAgain) {
    source.at(0s, "/r/a");
    source.at(4990ms, "/r/a");  // re-arms a, while oldest stays at 0 s
    auto got = run(11s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at, 9990ms);
    // Waits for the rewrite to settle rather than polling.
    EXPECT_LT(source.recv_calls, 400);
}

TEST_F(DebouncerTest, OverflowTurnsBacklogIntoOneRescan) {
    for (int i = 0; i < 5000; ++i) source.at(0s, "/r/f" + std::to_string(i));
    source.at(0s, "/r/f0");  // already pending, still one too many
    auto sig = deb.next_signal(1s);
    EXPECT_TRUE(std::holds_alternative<Rescan>(sig));
    EXPECT_EQ(deb.pending(), 0u);
    EXPECT_TRUE(run(20s).empty());
}

TEST_F(DebouncerTest, FiveThousandPendingStillDelivered) {
    for (int i = 0; i < 5000; ++i) source.at(0s, "/r/f" + std::to_string(i));
    auto got = run(10s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].paths.size(), 5000u);
}

TEST_F(DebouncerTest, RescanEveryThreeHundredSeconds) {
    std::vector<Duration> rescans;
    source.at(298s, "/r/a");  // pending at the flush, given up to the rescan
    while (clock.now() - start < 601s) {
        auto sig = deb.next_signal(1s);
        if (std::holds_alternative<Rescan>(sig)) rescans.push_back(clock.now() - start);
        EXPECT_FALSE(std::holds_alternative<backup::watch::Paths>(sig));
    }
    EXPECT_EQ(rescans, (std::vector<Duration>{300s, 600s}));
}

TEST_F(DebouncerTest, ClosedChannelDrainsThenWaitsOutTimeOut) {
    source.at(1s, "/r/a");
    source.at(1s, "/r/b");
    source.close_at(2s);
    auto sig = deb.next_signal(10s);
    ASSERT_TRUE(std::holds_alternative<backup::watch::Paths>(sig));
    EXPECT_EQ(std::get<backup::watch::Paths>(sig).paths.size(), 2u);
    EXPECT_EQ(clock.now() - start, 2s);  // drained at the close, not after settling

    sig = deb.next_signal(1s);
    EXPECT_TRUE(std::holds_alternative<Nothing>(sig));
    EXPECT_EQ(clock.now() - start, 3s);

    // Closed from the start: one Nothing per time-out, and the rescan still comes.
    FakeClock clk;
    ScriptedSource closed(clk);
    closed.close_at(0s);
    Debouncer d(closed, clk);
    int nothing = 0, rescan = 0;
    for (int i = 0; i < 301; ++i) {
        auto s = d.next_signal(1s);
        nothing += std::holds_alternative<Nothing>(s);
        rescan += std::holds_alternative<Rescan>(s);
    }
    EXPECT_EQ(rescan, 1);
    EXPECT_EQ(nothing, 300);
    EXPECT_LE(closed.recv_calls, 301);
}

// The real channel: many senders, closed by the last one going, sends after the
// receiver left are dropped.
TEST(PathChannelTest, ClosesWithLastSender) {
    auto chan = PathChannel::create();
    std::string got;
    {
        auto a = chan->sender();
        auto a2 = a;
        auto b = chan->sender();
        std::thread t([b] { EXPECT_TRUE(b.send("/r/x")); });
        t.join();
        ASSERT_EQ(chan->recv(10s, got), PathSource::Recv::Path);
        EXPECT_EQ(got, "/r/x");
        EXPECT_EQ(chan->recv(1ms, got), PathSource::Recv::Timeout);
        EXPECT_TRUE(a2.send("/r/y"));
    }
    // Queued paths come out before the close is seen.
    ASSERT_EQ(chan->recv(10s, got), PathSource::Recv::Path);
    EXPECT_EQ(got, "/r/y");
    EXPECT_EQ(chan->recv(10s, got), PathSource::Recv::Closed);

    auto c = chan->sender();
    chan->close_receiver();
    EXPECT_FALSE(c.send("/r/z"));
}

}  // namespace

namespace {

// Shortened times, as the engine's tests use them, keep the same rules.
TEST(DebouncerTimesTest, ShortenedTimesKeepTheRules) {
    FakeClock clock;
    const Instant start = clock.now();
    ScriptedSource source(clock);
    Debouncer deb(source, clock, {.settle = 50ms, .rescan_every = 1s});
    source.at(10ms, "/r/a");
    source.at(40ms, "/r/a");
    std::vector<std::pair<Duration, std::string>> got;
    while (clock.now() - start < 1500ms) {
        auto sig = deb.next_signal(100ms);
        if (auto* p = std::get_if<backup::watch::Paths>(&sig))
            for (auto& path : p->paths) got.push_back({clock.now() - start, path});
        if (std::holds_alternative<Rescan>(sig)) got.push_back({clock.now() - start, "rescan"});
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (std::pair<Duration, std::string>{90ms, "/r/a"}));
    EXPECT_EQ(got[1].second, "rescan");
    // Due at 1 s; seen at the end of the idle wait in progress then.
    EXPECT_GE(got[1].first, 1s);
    EXPECT_LE(got[1].first, 1s + 50ms);
}

}  // namespace
