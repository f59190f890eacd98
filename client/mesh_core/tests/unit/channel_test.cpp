// The queue between the data plane's threads: a run handed over at once keeps its order,
// fills only the room there is, wakes an epoll-waiting receiver once, and is refused
// by a closed queue; a receiver takes several items under one lock.
#include <gtest/gtest.h>
#include <poll.h>

#include <vector>

#include "wireguard/channel.h"

namespace vq::wg {
namespace {

// How many wake-ups the eventfd holds, taking them.
uint64_t wakes(Waker& w) {
    pollfd p{w.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return 0;
    uint64_t n = 0;
    EXPECT_EQ(::read(w.fd(), &n, sizeof n), static_cast<ssize_t>(sizeof n));
    return n;
}

TEST(ChannelRuns, ARunGoesInOrderWithOneWakeAndOnlyAsFarAsThereIsRoom) {
    auto waker = std::make_shared<Waker>();
    auto [tx, rx] = BoundedChannel<int>::create(5, waker);
    std::vector<int> run{1, 2, 3};
    EXPECT_TRUE(tx.try_send_all(run));
    EXPECT_TRUE(run.empty());
    EXPECT_EQ(wakes(*waker), 1u);

    // Not empty any more: no wake-up for the next run; two of its four find room.
    run = {4, 5, 6, 7};
    EXPECT_TRUE(tx.try_send_all(run));
    EXPECT_TRUE(run.empty());
    EXPECT_EQ(wakes(*waker), 0u);
    run = {8};
    EXPECT_FALSE(tx.try_send_all(run));  // full

    std::vector<int> got;
    using Status = BoundedChannel<int>::Receiver::Status;
    EXPECT_EQ(rx.try_recv_some(got, 3), Status::Item);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rx.try_recv_some(got, 10), Status::Item);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(rx.try_recv_some(got, 10), Status::Empty);

    tx.close();
    run = {9};
    EXPECT_FALSE(tx.try_send_all(run));
    EXPECT_EQ(rx.try_recv_some(got, 10), Status::Closed);
    EXPECT_EQ(got.size(), 5u);
}

}  // namespace
}  // namespace vq::wg
