#include "ice/hard_nat.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "net64/net64.h"

namespace vq::ice {

namespace {

uint64_t wall_clock_seed() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 1;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return static_cast<uint64_t>(ns % 1'000'000'000) | 1;
}

}  // namespace

void shuffle_seeded(std::span<uint16_t> ports, uint64_t s) {
    if (ports.size() < 2) return;
    for (size_t i = ports.size() - 1; i >= 1; --i) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        size_t j = static_cast<size_t>(s % (i + 1));
        std::swap(ports[i], ports[j]);
    }
}

void shuffle(std::span<uint16_t> ports) {
    shuffle_seeded(ports, wall_clock_seed());
}

std::vector<uint16_t> generate_burst_ports(uint16_t base, uint16_t window, size_t count) {
    const uint32_t h = window / 2;
    uint32_t low = base < h ? 0 : base - h;
    low = std::max<uint32_t>(low, 1024);
    uint32_t high = std::min<uint32_t>(uint32_t{base} + h, 65535);
    if (low > high) high = low;

    std::vector<uint16_t> near;
    near.reserve(high - low + 1);
    for (uint32_t p = low; p <= high; ++p) near.push_back(static_cast<uint16_t>(p));
    shuffle(near);
    near.resize(std::min(near.size(), count / 4));

    std::vector<uint16_t> result = std::move(near);
    std::vector<bool> taken(65536, false);
    for (uint16_t p : result) taken[p] = true;

    std::vector<uint16_t> far;
    far.reserve(65535 - 1024 + 1);
    for (uint32_t p = 1024; p <= 65535; ++p) far.push_back(static_cast<uint16_t>(p));
    shuffle(far);
    for (uint16_t p : far) {
        if (result.size() >= count) break;
        if (taken[p]) continue;
        taken[p] = true;
        result.push_back(p);
    }
    shuffle(result);
    return result;
}

BurstOutcome send_burst(int fd, const vq::net::SockAddr& target, std::span<const uint16_t> ports,
                        std::span<const uint8_t> payload, std::chrono::nanoseconds budget,
                        uint32_t rate) {
    static const vq::SystemClock clock;
    return send_burst(fd, target, ports, payload, budget, rate, clock,
                      [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
}

BurstOutcome send_burst(int fd, const vq::net::SockAddr& target, std::span<const uint16_t> ports,
                        std::span<const uint8_t> payload, std::chrono::nanoseconds budget,
                        uint32_t rate, const vq::Clock& clock, const Sleeper& sleep) {
    const auto start = clock.now();
    const std::chrono::nanoseconds interval =
        rate == 0 ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(1'000'000'000 / rate);
    BurstOutcome out;
    for (uint16_t port : ports) {
        if (clock.now() - start >= budget) {
            out.budget_hit = true;
            break;
        }
        vq::net::SockAddr dest = target.with_port(port);
        if (dest.is_v6()) dest = vq::net::SockAddr::v6(dest.v6_addr(), port, 0, 0);
        dest = net64::wire(dest);
        ssize_t n;
        do {
            n = ::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL, dest.sa(), dest.len());
        } while (n < 0 && errno == EINTR);
        ++out.sent;
        if (rate != 0) {
            auto due = start + interval * static_cast<int64_t>(out.sent);
            auto now = clock.now();
            if (due > now) sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(due - now));
        }
    }
    out.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start);
    return out;
}

}  // namespace vq::ice
