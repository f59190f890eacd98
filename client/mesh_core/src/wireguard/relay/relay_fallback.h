#pragma once
// The UDP-relay versus TCP:443 decision state of one maintenance loop. UDP relays are
// preferred; one that does not prove itself (no relayed frame accepted) within a few
// seconds is rotated away from and remembered as dead for 120 s, and TCP:443 is engaged
// when UDP relaying does not work, is blocked, or has no relay at all. TCP:443 is left
// again, with growing pauses, when it does not work either.
//
// No I/O and no clock of its own: every step takes `now`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vq/common/clock.h"
#include "vq/common/sockaddr.h"

namespace vq::wg {

enum class RelayTransport : uint8_t { Udp = 0, Tcp443 = 1 };
// "Udp" or "Tcp443".
std::string_view to_text(RelayTransport t);

// A UDP relay's id: FNV-1a 64 of its address in standard text form ("1.2.3.4:5",
// "[2001:db8::1]:5").
uint64_t udp_relay_id(const vq::net::SockAddr& addr);

struct RelayFallback {
    using Seconds = std::chrono::seconds;
    static constexpr Seconds kDeadFor{120};
    static constexpr Seconds kEscalatedUdpLimit{40};
    static constexpr Seconds kTcpHealthLimit{20};
    static constexpr Seconds kBackoffCap{300};

    RelayTransport transport = RelayTransport::Udp;
    std::optional<uint64_t> current_udp_id;
    std::vector<std::pair<uint64_t, Instant>> dead_udp;
    std::optional<Instant> udp_since;
    Duration udp_dead_after = Seconds(5);
    bool alive = false;
    bool escalated = false;
    bool tcp_candidate = false;
    bool relay_peers_present = false;
    std::optional<Instant> tcp_since;
    Duration tcp_grace = Seconds(5);
    std::optional<Instant> unhealthy_since;
    std::optional<Instant> not_before;
    Duration drop_backoff = Seconds(15);
    std::optional<Instant> stay_until;
    Duration min_stay = Seconds(60);

    // Forgets relays marked 120 s or more ago; the ids of the rest, in marking order.
    std::vector<uint64_t> dead_udp_ids(Instant now);
    // The UDP timer: true when it engaged TCP:443.
    bool tick(Instant now);
    // The TCP:443 health check: true when it left TCP:443.
    bool tcp443_health_tick(Instant now, bool connected);

    // Moves to TCP:443; `escalated_engage` also makes it stay at least `min_stay`.
    void engage_tcp443(Instant now, bool escalated_engage);
    void leave_tcp443(Instant now);
    // Takes `id` as the UDP relay in use; its proving window starts now.
    void take_udp(uint64_t id, Instant now);
    // Marks the relay `id` dead as of now (an older mark of it goes).
    void mark_dead(uint64_t id, Instant now);
    // TCP:443 may be engaged again.
    bool tcp443_allowed(Instant now) const { return !not_before || now >= *not_before; }
};

}  // namespace vq::wg
