// The full burst sprays ports nobody chose; it runs in this binary's private
// namespace so that no other process's loopback socket receives it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ice/hard_nat.h"

using namespace vq;
using namespace vq::ice;
using namespace std::chrono_literals;

TEST(SendBurstNetns, FullListAtDataPlaneRate) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    FakeClock clock;
    size_t sleeps = 0;
    auto ports = generate_burst_ports(40000, 1024, 256);
    const uint8_t payload[] = {1, 0, 0, 0};
    auto out = send_burst(fd, *net::SockAddr::parse("127.0.0.1:9"), ports, payload, 5s, 100, clock,
                          [&](std::chrono::nanoseconds d) {
                              ++sleeps;
                              clock.advance(d);
                          });
    EXPECT_EQ(out.sent, 256u);
    EXPECT_FALSE(out.budget_hit);
    EXPECT_EQ(out.elapsed, 2560ms);
    EXPECT_EQ(sleeps, 256u);

    // A budget shorter than the list needs stops it early.
    auto cut = send_burst(fd, *net::SockAddr::parse("127.0.0.1:9"), ports, payload, 1s, 100, clock,
                          [&](std::chrono::nanoseconds d) { clock.advance(d); });
    EXPECT_TRUE(cut.budget_hit);
    EXPECT_EQ(cut.sent, 100u);
    ::close(fd);
}
