#pragma once
// One step of relay choice: which relay of the pool this device uses now, and over
// which transport. The maintenance loop gathers the facts under the data plane's
// locks, calls `drive_relay` with no lock held, and carries out the decision.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq/common/clock.h"
#include "vq/common/sockaddr.h"
#include "vq/schema/peer_records.h"
#include "wireguard/relay/relay_fallback.h"

namespace vq::wg {

// What the receive paths and the per-peer upkeep tell relay choice.
enum class RelayEvent : uint8_t {
    FrameReceived = 0,  // a relayed frame of a known peer came over the link and was accepted
    PathDead = 1,       // every peer reached through the relay went silent
};

// Relay events waiting for the relay upkeep; the oldest go first when it is full.
inline constexpr size_t kRelayEventCap = 256;

struct RelayDecision {
    enum class Kind : uint8_t {
        NoCandidates,  // the pool is empty
        Udp,           // use the UDP relay `udp`
        Tcp443,        // use the TCP:443 relay `host`:`port` pinned by `cert_fp`
        NoUsable,      // the transport in force has no usable entry in the pool
    };
    Kind kind = Kind::NoCandidates;
    vq::net::SockAddr udp;
    std::string host;
    uint16_t port = 0;
    std::string cert_fp;

    bool operator==(const RelayDecision&) const = default;

    static RelayDecision of(Kind k) {
        RelayDecision d;
        d.kind = k;
        return d;
    }
    static RelayDecision use_udp(const vq::net::SockAddr& addr) {
        RelayDecision d = of(Kind::Udp);
        d.udp = addr;
        return d;
    }
};

// A usable TCP:443 entry split at the last colon: a non-empty pin, a colon that is not
// the first character, and a decimal port ("+" allowed in front) of at most 65,535.
struct Tcp443Target {
    std::string host;
    uint16_t port = 0;
};
std::optional<Tcp443Target> usable_tcp443(const RelayCandidate& c);
// A usable UDP entry: mode 0 with an address that parses as a socket address.
std::optional<vq::net::SockAddr> usable_udp(const RelayCandidate& c);

// One step; updates `fallback` in place. `events` are the events drained since the last
// step, oldest first; `current_udp` is the current link's address when it is a UDP relay.
RelayDecision drive_relay(RelayFallback& fallback, std::span<const RelayCandidate> pool,
                          Instant now, bool tcp443_connected, bool udp_blocked,
                          std::span<const RelayEvent> events,
                          const std::optional<vq::net::SockAddr>& current_udp,
                          bool relay_peers_present);

}  // namespace vq::wg
