#include "ice/hard_nat.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <set>

using namespace vq;
using namespace vq::ice;
using namespace std::chrono_literals;
using vq::net::SockAddr;

namespace {

size_t in_range(const std::vector<uint16_t>& ports, uint32_t lo, uint32_t hi) {
    return std::count_if(ports.begin(), ports.end(),
                         [&](uint16_t p) { return p >= lo && p <= hi; });
}

}  // namespace

TEST(BurstPorts, ShapeOfTheList) {
    struct Case {
        uint16_t base, window;
        size_t count;
        uint32_t near_lo, near_hi;
        size_t want_size, near_min;
    } cases[] = {
        {1100, 1024, 256, 1024, 1612, 256, 64},
        {65300, 1024, 256, 64788, 65535, 256, 64},
        {30000, 1024, 256, 29488, 30512, 256, 64},
        {0, 0, 256, 1024, 1024, 256, 1},  // near range raised to the single port 1024
        {500, 100, 8, 1024, 1024, 8, 1},  // base below 1024: low end 1024 over high end 550
        {30000, 1024, 0, 29488, 30512, 0, 0},
        {30000, 1024, 3, 29488, 30512, 3, 0},  // count/4 == 0: nothing from near by choice
        {30000, 1024, 100000, 1024, 65535, 64512, 64512},
    };
    for (const auto& c : cases) {
        auto ports = generate_burst_ports(c.base, c.window, c.count);
        SCOPED_TRACE(::testing::Message() << c.base << "/" << c.window << "/" << c.count);
        EXPECT_EQ(ports.size(), c.want_size);
        EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), ports.size());
        EXPECT_TRUE(std::all_of(ports.begin(), ports.end(), [](uint16_t p) { return p >= 1024; }));
        EXPECT_GE(in_range(ports, c.near_lo, c.near_hi), c.near_min);
    }
    // The far ports land in the near window only by chance (about 3 of 192 expected).
    auto ports = generate_burst_ports(30000, 1024, 256);
    EXPECT_LE(in_range(ports, 29488, 30512), 64u + 40u);
}

TEST(BurstPorts, ShuffleIsAPermutationAndSeeded) {
    std::vector<uint16_t> a(500);
    std::iota(a.begin(), a.end(), 1);
    auto b = a, c = a;
    shuffle_seeded(b, 12345);
    shuffle_seeded(c, 12345);
    EXPECT_EQ(b, c);
    EXPECT_NE(b, a);
    std::sort(b.begin(), b.end());
    EXPECT_EQ(b, a);
    std::vector<uint16_t> one{7};
    shuffle(one);
    EXPECT_EQ(one, std::vector<uint16_t>{7});
    std::vector<uint16_t> none;
    shuffle(none);
}

// ---- send_burst against loopback sinks, paced by a fake clock ----

namespace {

struct Sinks {
    std::vector<int> fds;
    std::vector<uint16_t> ports;
    explicit Sinks(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            auto a = *SockAddr::parse("127.0.0.1:0");
            EXPECT_EQ(::bind(fd, a.sa(), a.len()), 0);
            fds.push_back(fd);
            ports.push_back(net::local_address(fd)->port());
        }
    }
    ~Sinks() {
        for (int fd : fds) ::close(fd);
    }
    // Datagrams waiting at each sink (loopback delivery is synchronous).
    std::vector<int> counts(const std::string& payload) const {
        std::vector<int> out;
        for (int fd : fds) {
            int n = 0;
            char buf[64];
            ssize_t r;
            while ((r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
                EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), payload);
                ++n;
            }
            out.push_back(n);
        }
        return out;
    }
};

struct Sender {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Sender() { ::close(fd); }
};

struct Pacing {
    FakeClock clock;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::chrono::nanoseconds extra{0};  // how much every sleep overshoots
    Sleeper sleeper() {
        return [this](std::chrono::nanoseconds d) {
            sleeps.push_back(d);
            clock.advance(d + extra);
        };
    }
};

const std::string kPayload = "hs-init";
std::span<const uint8_t> payload() {
    return {reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size()};
}

}  // namespace

TEST(SendBurst, PacesEachPortAndSendsOnce) {
    Sinks sinks(8);
    Sender tx;
    Pacing pace;
    auto out = send_burst(tx.fd, *SockAddr::parse("127.0.0.1:9"), sinks.ports, payload(), 5s, 100,
                          pace.clock, pace.sleeper());
    EXPECT_EQ(out.sent, 8u);
    EXPECT_FALSE(out.budget_hit);
    EXPECT_EQ(out.elapsed, 80ms);
    EXPECT_EQ(pace.sleeps, std::vector<std::chrono::nanoseconds>(8, 10ms));
    EXPECT_EQ(sinks.counts(kPayload), std::vector<int>(8, 1));
}

TEST(SendBurst, BudgetStopsTheBurst) {
    Sinks sinks(8);
    Sender tx;
    Pacing pace;
    auto out = send_burst(tx.fd, *SockAddr::parse("127.0.0.1:9"), sinks.ports, payload(), 35ms, 100,
                          pace.clock, pace.sleeper());
    EXPECT_TRUE(out.budget_hit);
    EXPECT_EQ(out.sent, 4u);
    EXPECT_EQ(out.elapsed, 40ms);
    EXPECT_EQ(sinks.counts(kPayload), (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0}));
}

TEST(SendBurst, LateSendsCatchUpWithoutSleeping) {
    Sinks sinks(6);
    Sender tx;
    Pacing pace;
    pace.extra = 25ms;  // each sleep overshoots: the next one or two are already due
    auto out = send_burst(tx.fd, *SockAddr::parse("127.0.0.1:9"), sinks.ports, payload(), 5s, 100,
                          pace.clock, pace.sleeper());
    EXPECT_EQ(out.sent, 6u);
    // Port 1 sleeps 10 ms (ends at 35); ports 2, 3 are late; port 4 sleeps 5 (ends at 65).
    EXPECT_EQ(pace.sleeps, (std::vector<std::chrono::nanoseconds>{10ms, 5ms}));
    EXPECT_EQ(out.elapsed, 65ms);
    EXPECT_EQ(sinks.counts(kPayload), std::vector<int>(6, 1));
}

TEST(SendBurst, UnpacedAndFailedSendsCount) {
    Sinks sinks(3);
    Sender tx;
    Pacing pace;
    auto out = send_burst(tx.fd, *SockAddr::parse("127.0.0.1:9"), sinks.ports, payload(), 5s, 0,
                          pace.clock, pace.sleeper());
    EXPECT_EQ(out.sent, 3u);
    EXPECT_TRUE(pace.sleeps.empty());
    EXPECT_EQ(sinks.counts(kPayload), std::vector<int>(3, 1));
    // An IPv6 target cannot be reached from an IPv4 socket; every port still counts.
    auto v6 = send_burst(tx.fd, *SockAddr::parse("[::1]:9"), sinks.ports, payload(), 5s, 0,
                         pace.clock, pace.sleeper());
    EXPECT_EQ(v6.sent, 3u);
    // Zero budget: nothing is sent.
    auto none = send_burst(tx.fd, *SockAddr::parse("127.0.0.1:9"), sinks.ports, payload(), 0s, 0,
                           pace.clock, pace.sleeper());
    EXPECT_EQ(none.sent, 0u);
    EXPECT_TRUE(none.budget_hit);
}

TEST(SendBurst, RealClockOverload) {
    Sinks sinks(2);
    Sender tx;
    auto out = send_burst(tx.fd, *SockAddr::parse("127.0.0.1:9"), sinks.ports, payload(), 5s, 1000);
    EXPECT_EQ(out.sent, 2u);
    EXPECT_EQ(sinks.counts(kPayload), std::vector<int>(2, 1));
}
