#pragma once
// Hard-NAT verdicts: is a NAT "hard" (a new outside port per destination, or a changed port) or
// "easy" (one outside mapping that keeps its port)? The peer upkeep asks both questions before a
// handshake to an unconfirmed peer and starts a burst (peer hard, we easy) or a punch (we hard,
// peer easy).
//
// Pure functions over socket addresses; no I/O, `now` is passed in. They are templates over the
// address type (in practice vq::net::SockAddr) and the STUN record type, so that the data plane
// passes its own lists without copying; an address type needs is_v4(), is_v6(), v4_host() (host
// byte order), v6_addr() (in6_addr), port() and == comparing family, address and port (for IPv6
// also flow information and scope).

#include <netinet/in.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "vq/common/clock.h"
#include "vq/common/sockaddr.h"

namespace vq::ice {

template <typename A>
concept EndpointAddress = std::equality_comparable<A> && requires(const A& a) {
    { a.is_v4() } -> std::convertible_to<bool>;
    { a.is_v6() } -> std::convertible_to<bool>;
    { a.v4_host() } -> std::convertible_to<uint32_t>;
    { a.v6_addr() } -> std::convertible_to<in6_addr>;
    { a.port() } -> std::convertible_to<uint16_t>;
};

// A verdict: nothing (no verdict), false (easy) or true (hard).
using NatVerdict = std::optional<bool>;

// The debug form used in log lines: "None", "Some(false)" or "Some(true)".
std::string verdict_debug(NatVerdict v);

// One STUN answer as the data plane keeps it: which server, the outside address it saw
// (`mapped`) and when it came (`at`). Any record with those two members will do.
template <typename R>
concept StunAnswer = requires(const R& r) {
    requires EndpointAddress<std::remove_cvref_t<decltype(r.mapped)>>;
    { r.at } -> std::convertible_to<Instant>;
};

// Age limit of the self verdict used by the peer upkeep.
inline constexpr Duration kStunVerdictMaxAge = std::chrono::seconds(95);

// Private here: IPv4 10/8, 172.16/12, 192.168/16, 169.254/16; IPv6 fc00::/7, fe80::/10.
// Everything else (loopback and 100.64/10 included) counts as public.
bool is_private_v4(uint32_t host_order);
bool is_private_v6(const in6_addr& a);

template <EndpointAddress Addr>
bool is_private_endpoint(const Addr& a) {
    if (a.is_v4()) return is_private_v4(a.v4_host());
    if (a.is_v6()) return is_private_v6(a.v6_addr());
    return false;
}

// This device's NAT from recent STUN answers. Answers older than max_age are ignored (an
// answer stamped after `now` has age 0); fewer than two remaining give no verdict; any mapped
// address differing from the first remaining one means hard, all equal means easy.
template <StunAnswer R>
NatVerdict derive_hard_nat(std::span<const R> results, Instant now, Duration max_age) {
    const decltype(R::mapped)* first = nullptr;
    size_t kept = 0;
    bool differs = false;
    for (const auto& r : results) {
        Duration age = r.at > now ? Duration::zero() : now - r.at;
        if (age > max_age) continue;
        ++kept;
        if (!first) {
            first = &r.mapped;
        } else if (!(r.mapped == *first)) {
            differs = true;
        }
    }
    if (kept < 2) return std::nullopt;
    return differs;
}

template <StunAnswer R>
NatVerdict derive_hard_nat(const std::vector<R>& results, Instant now, Duration max_age) {
    return derive_hard_nat(std::span<const R>(results), now, max_age);
}

// The peer's NAT from the candidate endpoints it publishes: the ports of its private (LAN)
// endpoints against the ports of the others. Either group empty: no verdict. An outside port
// found nowhere among the local ports means hard; otherwise easy.
template <EndpointAddress Addr>
NatVerdict peer_is_hard_nat(std::span<const Addr> endpoints) {
    std::vector<uint16_t> local;
    std::vector<uint16_t> outside;
    for (const auto& e : endpoints) (is_private_endpoint(e) ? local : outside).push_back(e.port());
    if (local.empty() || outside.empty()) return std::nullopt;
    for (uint16_t p : outside) {
        bool found = false;
        for (uint16_t l : local) found = found || l == p;
        if (!found) return true;
    }
    return false;
}

template <EndpointAddress Addr>
NatVerdict peer_is_hard_nat(const std::vector<Addr>& endpoints) {
    return peer_is_hard_nat(std::span<const Addr>(endpoints));
}

// The hard-NAT gate of the peer upkeep, as far as it is a decision on values.

inline constexpr uint32_t kMaxPunchAttempts = 9;
// Attempts 1..3 are spaced and searched briefly; from the fourth on, slowly.
inline constexpr uint32_t kQuickPunchAttempts = 4;
inline constexpr int kQuickSpacingSecs = 15;
inline constexpr int kSlowSpacingSecs = 60;

enum class GateAction : uint8_t { None, Burst, Punch };

// Which thread (if any) is due for a peer: a burst when the peer is hard and we are easy, a
// punch when we are hard and the peer easy; either only while fewer than 9 attempts were made
// and the previous one (if any) lies 15 whole seconds back (fewer than 4 attempts) or 60 (from
// 4 on).
GateAction gate_action(NatVerdict self, NatVerdict peer, uint32_t punch_attempts,
                       std::optional<Instant> last_punch, Instant now);

// Search time handed to a punch thread for attempt number `attempt` (1-based).
Duration punch_search_time(uint32_t attempt);

// The target of a burst or punch: the first candidate endpoint that is not private.
template <EndpointAddress Addr>
std::optional<Addr> first_public_endpoint(std::span<const Addr> endpoints) {
    for (const auto& e : endpoints)
        if (!is_private_endpoint(e)) return e;
    return std::nullopt;
}

template <EndpointAddress Addr>
std::optional<Addr> first_public_endpoint(const std::vector<Addr>& endpoints) {
    return first_public_endpoint(std::span<const Addr>(endpoints));
}

static_assert(EndpointAddress<vq::net::SockAddr>);

}  // namespace vq::ice
