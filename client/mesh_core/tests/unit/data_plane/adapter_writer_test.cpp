// The adapter writer on a socket pair standing in for the adapter.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "rig.h"
#include "testutil.h"
#include "wireguard/data_plane/adapter_writer.h"

namespace vq::wg {
namespace {

std::vector<uint8_t> packet(size_t n, uint8_t tag) {
    std::vector<uint8_t> p(n, tag);
    p[0] = 0x45;
    return p;
}

class AdapterWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int big = 8 << 20;
        ::setsockopt(adapter_.tun->fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        ::setsockopt(adapter_.host, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        writer_ = std::make_shared<AdapterWriter>(adapter_.tun);
    }
    void TearDown() override {
        writer_->close();
        if (thread_.joinable()) thread_.join();
    }
    void start() {
        thread_ = std::thread([this] { writer_->run(); });
    }
    std::vector<std::vector<uint8_t>> read_all(size_t want) {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> buf(70000);
        vq::test::wait_until([&] {
            ssize_t n;
            while ((n = ::recv(adapter_.host, buf.data(), buf.size(), MSG_DONTWAIT)) > 4)
                out.emplace_back(buf.begin() + 4, buf.begin() + n);
            return out.size() >= want;
        });
        return out;
    }

    rig::PairAdapter adapter_{"writertest"};
    std::shared_ptr<AdapterWriter> writer_;
    std::thread thread_;
};

TEST_F(AdapterWriterTest, PacketsArriveInOrder) {
    start();
    std::vector<std::vector<uint8_t>> sent;
    // Lone packets may be written by the pushing thread itself; order holds throughout.
    for (int round = 0; round < 200; ++round) {
        std::vector<std::vector<uint8_t>> batch;
        int n = round % 3 == 0 ? 40 : 1;
        for (int i = 0; i < n; ++i) batch.push_back(packet(60 + i, uint8_t(round)));
        std::vector<std::span<const uint8_t>> views(batch.begin(), batch.end());
        // Patience enough for a writer that a busy machine leaves waiting for a core.
        EXPECT_EQ(writer_->push(views, std::chrono::seconds(20)), batch.size());
        sent.insert(sent.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(read_all(sent.size()), sent);
}

TEST_F(AdapterWriterTest, FullQueueWaitsThenDropsTheRest) {
    // No writing thread yet: the queue fills, the pusher waits its patience, the rest
    // is dropped; a large packet does not need a slot and is written at once.
    std::vector<std::vector<uint8_t>> batch(AdapterWriter::kSlots + 3, packet(100, 7));
    std::vector<std::span<const uint8_t>> views(batch.begin(), batch.end());
    EXPECT_EQ(writer_->push(views, std::chrono::milliseconds(1)), AdapterWriter::kSlots);
    EXPECT_EQ(writer_->queued(), AdapterWriter::kSlots);
    auto big = packet(AdapterWriter::kSlotBytes + 1, 9);
    std::span<const uint8_t> one[1] = {big};
    EXPECT_EQ(writer_->push(one, std::chrono::milliseconds(1)), 1u);
    auto first = read_all(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], big);
    start();
    EXPECT_EQ(read_all(AdapterWriter::kSlots).size(), AdapterWriter::kSlots);
    EXPECT_TRUE(vq::test::wait_until([&] { return writer_->queued() == 0; }));
}

TEST_F(AdapterWriterTest, CloseEndsTheWriterAndLaterPacketsAreDropped) {
    start();
    writer_->close();
    thread_.join();  // ends at once, without waiting out an idle period
    auto p = packet(60, 1);
    std::span<const uint8_t> one[1] = {p};
    EXPECT_EQ(writer_->push(one), 0u);
    EXPECT_TRUE(read_all(0).empty());
}

TEST_F(AdapterWriterTest, DeferredPushesWaitForTheWakeAndKeepTheirOrder) {
    // A writer that never looks at its queue on its own: only wake-ups move it.
    writer_ = std::make_shared<AdapterWriter>(adapter_.tun, std::chrono::hours(1));
    start();
    std::vector<std::vector<uint8_t>> sent;
    auto push = [&](size_t n, uint8_t tag) {
        std::vector<std::vector<uint8_t>> batch;
        for (size_t i = 0; i < n; ++i) batch.push_back(packet(60 + i, tag));
        std::vector<std::span<const uint8_t>> views(batch.begin(), batch.end());
        EXPECT_EQ(writer_->push(views, std::chrono::seconds(20)), n);
        sent.insert(sent.end(), batch.begin(), batch.end());
    };
    // Below the wake-up mark nothing moves until wake(); past it the writer runs
    // without one. Lone packets and pushes of other threads keep their places.
    struct Round {
        std::vector<size_t> deferred;  // pushes made while deferring
        size_t other_thread;           // then one push from another thread (0: none)
    };
    const Round rounds[] = {
        {{1}, 0},
        {{40, 40}, 0},
        {{AdapterWriter::kWakeAt / 2, AdapterWriter::kWakeAt}, 0},
        {{5, 1, 7}, 3},
        {{AdapterWriter::kWakeAt + 1}, 0},
    };
    uint8_t tag = 0;
    for (const auto& r : rounds) {
        {
            AdapterWriter::Deferral defer(true);
            for (size_t n : r.deferred) push(n, ++tag);
        }
        if (r.other_thread) {
            uint8_t t = ++tag;
            std::thread([&] { push(r.other_thread, t); }).join();
        }
        writer_->wake();
        EXPECT_EQ(read_all(sent.size()), sent) << "round with tag " << int(tag);
        sent.clear();
    }
}

TEST_F(AdapterWriterTest, ReservedSlotsAreQueuedInOrderWithPushesAround) {
    // Packets made in reserved slots join the queue at commit, where they were
    // reserved; slots left out (length 0) take no place; a push meanwhile waits.
    start();
    std::vector<std::vector<uint8_t>> sent;
    auto push = [&](uint8_t tag) {
        auto p = packet(70, tag);
        std::span<const uint8_t> one[1] = {p};
        EXPECT_EQ(writer_->push(one, std::chrono::seconds(20)), 1u);
        sent.push_back(p);
    };
    struct Case {
        std::vector<size_t> lengths;  // per reserved slot; 0 leaves it out
    } cases[] = {
        {{100, 200, 300}},
        {{0, 120, 0, 140}},
        {{0, 0}},  // nothing at all: the queue stays as it was
        {{60}},
    };
    uint8_t tag = 0;
    for (const auto& c : cases) {
        push(++tag);
        ASSERT_EQ(writer_->reserve(c.lengths.size(), std::chrono::seconds(20)), c.lengths.size());
        std::atomic<bool> pushed{false};
        uint8_t waiting_tag = ++tag;
        std::thread other([&] {
            auto p = packet(80, waiting_tag);
            std::span<const uint8_t> one[1] = {p};
            EXPECT_EQ(writer_->push(one, std::chrono::seconds(20)), 1u);
            pushed = true;
        });
        std::vector<uint32_t> lengths;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            lengths.push_back(static_cast<uint32_t>(c.lengths[i]));
            if (c.lengths[i] == 0) continue;
            auto p = packet(c.lengths[i], ++tag);
            std::span<uint8_t> slot = writer_->reserved_slot(i);
            std::copy(p.begin(), p.end(), slot.begin());
            sent.push_back(p);
        }
        std::this_thread::yield();
        EXPECT_FALSE(pushed.load());  // the reservation is still out
        writer_->commit(lengths);
        other.join();
        sent.push_back(packet(80, waiting_tag));
        EXPECT_EQ(read_all(sent.size()), sent);
        sent.clear();
    }
}

TEST_F(AdapterWriterTest, ReservationOfAFullQueueGivesWhatIsFree) {
    // No writing thread: the queue fills up to its last slots.
    std::vector<std::vector<uint8_t>> batch(AdapterWriter::kSlots - 2, packet(100, 7));
    std::vector<std::span<const uint8_t>> views(batch.begin(), batch.end());
    ASSERT_EQ(writer_->push(views, std::chrono::milliseconds(1)), batch.size());
    EXPECT_EQ(writer_->reserve(5, std::chrono::milliseconds(1)), 2u);
    uint32_t lengths[2] = {100, 100};
    writer_->commit(lengths);
    EXPECT_EQ(writer_->queued(), AdapterWriter::kSlots);
    EXPECT_EQ(writer_->reserve(5, std::chrono::milliseconds(1)), 0u);
    // After close nothing is reserved and nobody waits.
    writer_->close();
    EXPECT_EQ(writer_->reserve(1), 0u);
}

}  // namespace
}  // namespace vq::wg
