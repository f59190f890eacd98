#pragma once
// Hard-NAT burst: when the peer's NAT hands out one outside port per destination,
// spray a handshake over many of its ports so one of them meets a mapping it opened
// towards us.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "vq/common/clock.h"
#include "vq/common/sockaddr.h"

namespace vq::ice {

struct BurstOutcome {
    std::chrono::nanoseconds elapsed{0};
    size_t sent = 0;  // ports handled, failed sends included
    bool budget_hit = false;
};

// Up to `count` distinct ports, all >= 1024, shuffled: at most count/4 of them from
// [base - window/2, base + window/2] (clipped to 1024..65535), the rest from the
// whole range.
std::vector<uint16_t> generate_burst_ports(uint16_t base, uint16_t window, size_t count);

// Fisher-Yates with a xorshift64 generator seeded from the sub-second nanoseconds of
// the wall clock. Not for anything secret: it only spreads the burst.
void shuffle(std::span<uint16_t> ports);
void shuffle_seeded(std::span<uint16_t> ports, uint64_t seed);

// Sleeps for the given time; tests hand in one that advances a FakeClock.
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// Sends `payload` from UDP socket `fd` to the IP address of `target` (its port is
// ignored) at each port in order, one datagram per port, paced at `rate` datagrams
// per second (0: unpaced), stopping when `budget` has passed. Send errors are ignored.
BurstOutcome send_burst(int fd, const vq::net::SockAddr& target, std::span<const uint16_t> ports,
                        std::span<const uint8_t> payload, std::chrono::nanoseconds budget,
                        uint32_t rate);
BurstOutcome send_burst(int fd, const vq::net::SockAddr& target, std::span<const uint16_t> ports,
                        std::span<const uint8_t> payload, std::chrono::nanoseconds budget,
                        uint32_t rate, const vq::Clock& clock, const Sleeper& sleep);

}  // namespace vq::ice
