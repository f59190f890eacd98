// The ordered lanes of the crypto workers: each peer's batches finish in the order they
// were handed over whatever order their work ends in, one peer's ordered parts never run
// on two threads at once, and no batch waits for another peer's.
#include "wireguard/data_plane/ordered_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "testutil.h"

namespace vq::wg {
namespace {

struct TestBatch : LaneBatch {
    int seq = 0;
    std::chrono::microseconds work_for{0};
};

// Workers on threads of their own, closed and joined when it goes (before the lanes they
// work for: declared after them).
class Workers {
  public:
    Workers(std::shared_ptr<CryptoWorkers> pool, size_t n) : pool_(std::move(pool)) {
        for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { pool_->run(); });
    }
    ~Workers() {
        pool_->close();
        for (auto& t : threads_) t.join();
    }

  private:
    std::shared_ptr<CryptoWorkers> pool_;
    std::vector<std::thread> threads_;
};

TEST(OrderedLanes, EachLaneFinishesInHandOverOrderAndNeverTwiceAtOnce) {
    auto pool = std::make_shared<CryptoWorkers>();
    constexpr uint32_t kLanes = 4;
    std::mutex mu;
    std::map<uint32_t, std::vector<int>> finished;  // lane -> seqs, as finished
    std::atomic<int> in_lane[kLanes] = {};
    std::atomic<bool> overlap{false};
    OrderedLanes<TestBatch> lanes(
        pool, 6, [](TestBatch& b) { std::this_thread::sleep_for(b.work_for); },
        [&](TestBatch& b, uint32_t lane) {
            if (in_lane[lane].fetch_add(1) != 0) overlap = true;
            {
                std::lock_guard g(mu);
                finished[lane].push_back(b.seq);
            }
            in_lane[lane].fetch_sub(1);
        });
    Workers workers(pool, 3);
    // Work of random length, so that later batches are often done before earlier ones;
    // some batches hold two peers' packets.
    std::mt19937 rng(7);
    std::map<uint32_t, std::vector<int>> handed;
    for (int seq = 0; seq < 400; ++seq) {
        TestBatch* b = lanes.take();
        ASSERT_NE(b, nullptr);
        b->seq = seq;
        b->work_for = std::chrono::microseconds(rng() % 300);
        b->lanes = {uint32_t(rng() % kLanes)};
        if (rng() % 4 == 0) {
            uint32_t other = uint32_t(rng() % kLanes);
            if (other != b->lanes[0]) b->lanes.push_back(other);
        }
        for (uint32_t lane : b->lanes) handed[lane].push_back(seq);
        lanes.hand_over(b);
    }
    ASSERT_TRUE(lanes.wait_idle());
    EXPECT_TRUE(lanes.idle());
    EXPECT_FALSE(overlap);
    std::lock_guard g(mu);
    EXPECT_EQ(finished, handed);
}

TEST(OrderedLanes, ABatchWaitsOnlyForItsOwnPeersEarlierBatches) {
    auto pool = std::make_shared<CryptoWorkers>();
    std::mutex mu;
    std::vector<std::pair<uint32_t, int>> finished;
    std::atomic<bool> release{false};
    OrderedLanes<TestBatch> lanes(
        pool, 4,
        [&](TestBatch& b) {
            // The first batch's work holds its worker until released.
            if (b.seq == 1)
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        [&](TestBatch& b, uint32_t lane) {
            std::lock_guard g(mu);
            finished.emplace_back(lane, b.seq);
        });
    Workers workers(pool, 2);
    auto hand = [&](int seq, uint32_t lane) {
        TestBatch* b = lanes.take();
        ASSERT_NE(b, nullptr);
        b->seq = seq;
        b->lanes = {lane};
        lanes.hand_over(b);
    };
    hand(1, 7);  // stuck in its work
    hand(2, 7);  // done soon, but behind batch 1
    hand(3, 9);  // another peer: leaves at once
    auto seen = [&] {
        std::lock_guard g(mu);
        return finished;
    };
    ASSERT_TRUE(vq::test::wait_until([&] { return seen().size() == 1; }));
    EXPECT_EQ(seen(), (std::vector<std::pair<uint32_t, int>>{{9, 3}}));
    EXPECT_FALSE(lanes.idle());
    release = true;
    ASSERT_TRUE(lanes.wait_idle());
    EXPECT_EQ(seen(), (std::vector<std::pair<uint32_t, int>>{{9, 3}, {7, 1}, {7, 2}}));
}

TEST(OrderedLanes, ATakerHelpsWithWaitingWorkAndCloseEndsTheWaits) {
    auto pool = std::make_shared<CryptoWorkers>();
    std::atomic<bool> first_started{false}, release{false}, second_done{false};
    std::mutex mu;
    std::thread::id second_ran_on;
    OrderedLanes<TestBatch> lanes(
        pool, 2,
        [&](TestBatch& b) {
            if (b.seq == 1) {
                // Holds the one worker until released.
                first_started = true;
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return;
            }
            std::lock_guard g(mu);
            second_ran_on = std::this_thread::get_id();
            second_done = true;
        },
        [](TestBatch&, uint32_t) {});
    Workers workers(pool, 1);
    for (int seq = 1; seq <= 2; ++seq) {
        TestBatch* b = lanes.take();
        ASSERT_NE(b, nullptr);
        b->seq = seq;
        b->lanes = {1};
        lanes.hand_over(b);
        if (seq == 1) {
            ASSERT_TRUE(vq::test::wait_until([&] { return first_started.load(); }));
        }
    }
    // Both batches are out and the worker is stuck in the first: a taker does the second
    // batch's work itself, then waits (the second cannot leave before the first), as does
    // a thread that waits until all is done, until the lanes close.
    std::atomic<bool> took_null{false}, idle_false{false};
    std::thread::id taker_id;
    std::thread taker([&] {
        taker_id = std::this_thread::get_id();
        took_null = lanes.take() == nullptr;
    });
    ASSERT_TRUE(vq::test::wait_until([&] { return second_done.load(); }));
    std::thread idler([&] { idle_false = !lanes.wait_idle(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lanes.close();
    taker.join();
    idler.join();
    EXPECT_TRUE(took_null);
    EXPECT_TRUE(idle_false);
    {
        std::lock_guard g(mu);
        EXPECT_EQ(second_ran_on, taker_id);
    }
    release = true;
}

}  // namespace
}  // namespace vq::wg
