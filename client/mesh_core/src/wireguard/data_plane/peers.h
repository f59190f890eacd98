#pragma once
// One peer's record in the data plane's peer table, the grouping of a peer list by
// WireGuard key, and the liveness report built from the records.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vq/common/clock.h"
#include "vq/common/hex.h"
#include "vq/common/sockaddr.h"
#include "vq/schema/peer_records.h"
#include "wireguard/udp_socket.h"

namespace vq::wg {

class WgSession;

using SockAddr = vq::net::SockAddr;
using Ipv6Bytes = std::array<uint8_t, 16>;

// One overlay destination of a peer. `source` is set only for peers of another
// account: the extra address of this device that it uses toward that peer.
struct PeerRoute {
    std::optional<uint32_t> source;  // IPv4, host byte order
    uint32_t ipv4 = 0;               // host byte order
    Ipv6Bytes ipv6{};
    friend bool operator==(const PeerRoute&, const PeerRoute&) = default;
};

// All entries of a peer list that share one WireGuard key.
struct PeerGroup {
    std::vector<SockAddr> endpoints;
    std::vector<PeerRoute> routes;
    Key32 public_key{};
    uint32_t vid = 0;
    bool live = false;
};

// With `skipped`, one line for each entry left out and each endpoint text dropped,
// with the reason.
std::vector<PeerGroup> group_peer_routes(const std::vector<PeerConfig>& peers, uint32_t own_vid,
                                         std::vector<std::string>* skipped = nullptr);
bool session_key_still_matches(uint32_t vid, const Key32& key,
                               const std::vector<PeerGroup>& groups);

// 10/8, 169.254/16, 172.16/12, 192.168/16; fc00::/7, fe80::/10.
bool is_private_addr(const SockAddr& addr);

struct PendingResend {
    std::vector<uint8_t> packet;
    Instant due;
    uint8_t tries_left = 0;
};

struct PunchedSocket {
    SockAddr remote;
    SharedUdpSocket socket;
};

enum class InboundEvent { None, Adopted, Released };

// A peer's current path as logged: "direct 1.2.3.4:51820", "direct [fd00::1]:51820",
// "relay", "none".
struct PeerPath {
    PathKind kind = PathKind::None;
    SockAddr addr;  // Direct only

    static PeerPath direct(const SockAddr& a) { return PeerPath{PathKind::Direct, a}; }
    static PeerPath relay() { return PeerPath{PathKind::Relay, {}}; }
    static PeerPath none() { return PeerPath{PathKind::None, {}}; }
    std::string text() const;
    friend bool operator==(const PeerPath& a, const PeerPath& b) {
        return a.kind == b.kind && (a.kind != PathKind::Direct || a.addr == b.addr);
    }
};

struct PeerSession {
    PeerSession();
    PeerSession(PeerSession&&) noexcept;
    PeerSession& operator=(PeerSession&&) noexcept;
    ~PeerSession();

    std::unique_ptr<WgSession> wg;
    std::optional<PendingResend> resend;
    Instant last_initiation{};
    Instant session_built{};
    std::optional<Instant> last_punch;
    std::optional<Instant> last_gate_log;
    std::optional<Instant> last_drop_log;
    std::optional<Instant> last_rx;
    std::optional<Instant> last_direct_rx;
    std::optional<Instant> last_relay_rx;
    std::optional<std::pair<Instant, PeerTraffic>> diag_window;
    std::optional<SockAddr> confirmed_endpoint;
    std::optional<PeerPath> logged_path;
    Key32 public_key{};
    PeerTraffic traffic{};
    std::vector<PeerRoute> routes;
    std::vector<SockAddr> endpoints;
    std::optional<PunchedSocket> punched;
    uint32_t vid = 0;
    uint32_t punch_attempts = 0;
    uint32_t rebuild_streak = 0;
    // Reached over the relay link now; a confirmed direct path ends it.
    bool via_relay = false;
    // The relay link carried the peer since the relay path was last found dead. A direct
    // path does not end it: when that path dies as well, the peer's silence counts against
    // the relay again (trigger 2), without which a relay once proven would never be left.
    bool relay_carried = false;
    bool live = false;

    // Keeps a copy of a handshake initiation for two resends, the first 1 s from now.
    void arm_resend(std::span<const uint8_t> packet, Instant now);
    // Learns from an authenticated direct arrival; returns whether it is on the path.
    std::pair<bool, InboundEvent> note_inbound(const SockAddr& source,
                                               const SharedUdpSocket& socket, bool punched,
                                               Instant now);
    // Relayed sends are allowed while the peer is reported online or was heard < 60 s ago.
    bool relay_ok(Instant now) const;
};

// Whole seconds from `then` to `now` (0 when `then` lies ahead).
uint64_t whole_secs(Instant then, Instant now);

PeerLiveness liveness_of(const PeerSession& peer, Instant now);

// Counts one WireGuard message sent to the peer: initiations, and transport messages
// that carry a packet (keepalives are not data).
void count_sent(PeerSession& peer, std::span<const uint8_t> message);

}  // namespace vq::wg
