#pragma once
// What devices of other accounts (guests) may send into this device.
//
// The application grants each guest capability bits; they arrive through the local command
// "set_guest_caps" and land in the process-wide table GUEST_CAPS, which outlives any one data
// plane. The inbound handler asks `admits_inbound` about every decrypted packet of a peer whose
// routes carry a `source` address (a peer of another account), after the packet passed the
// source check. Refusal lines are rate-limited per (guest address, port) by `note_drop`.
//
// A guest without capabilities gets none: an absent table or a guest with no entry is treated
// as holding no bits at all, so only what needs no bit passes (ICMP, established TCP segments,
// UDP to ephemeral ports). Packets that cannot be judged reliably (IPv4 fragments, IPv4 headers
// with IHL < 5, truncated TCP/UDP headers) are refused unless bit 2 grants the whole overlay.
//
// No I/O here: callers pass `now` and log the returned line themselves.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vq/common/clock.h"
#include "vq/mesh/guest_caps.h"

namespace vq::wg::guest_filter {

inline constexpr uint16_t kPortRoomChannel = 9101;
inline constexpr uint16_t kPortWebdav = 9800;
inline constexpr uint16_t kPortRoomHost = 9820;

// Refusal reasons, used verbatim in the refusal line.
inline constexpr std::string_view kReasonExit = "VPN 출구 미허용";
inline constexpr std::string_view kReasonTcp = "권한 없는 TCP 접속";
inline constexpr std::string_view kReasonUdp = "권한 없는 UDP";
inline constexpr std::string_view kReasonProtocol = "권한 없는 프로토콜";

// Seconds between two refusal lines for one (guest address, port).
inline constexpr int kDropLogSecs = 30;
// DROP_LOG is pruned of old entries once it holds more than this many.
inline constexpr size_t kDropLogPruneAbove = 256;

// Result of `admits_inbound`: admit, refuse silently, or refuse with a line for the log.
struct Outcome {
    enum class Kind : uint8_t { Admit, Refuse };
    Kind kind = Kind::Admit;
    std::string line;  // non-empty only for a refusal that should be logged

    static Outcome admit() { return {}; }
    static Outcome refuse(std::optional<std::string> line) {
        return {Kind::Refuse, line ? std::move(*line) : std::string()};
    }
    bool admitted() const { return kind == Kind::Admit; }
    bool has_line() const { return !line.empty(); }
};

// Decides whether a decrypted packet from a peer of another account may enter.
//   packet:         the IP packet as decrypted.
//   guest_addrs:    the `source` addresses of the sending peer's routes, in route order (IPv4,
//                   host byte order). A non-empty list marks the peer as one of another account;
//                   an empty list means the peer is of this account and the packet is admitted.
//   internet_bound: the destination lies outside both overlay prefixes (the caller decided).
//   now:            time used for the refusal-line rate limit.
// Takes the GUEST_CAPS lock for the lookup only, then DROP_LOG for a refusal; never both.
// The guest addresses change only with the peer's routes, so the caller can keep the list beside
// them instead of collecting it per packet. A refusal with a line is logged by the caller
// (Outcome::line, one log call); a silent refusal is just dropped.
Outcome admits_inbound(std::span<const uint8_t> packet, std::span<const uint32_t> guest_addrs,
                       bool internet_bound, Instant now);

// The refusal line for (guest address, port, reason), or nothing when the same address and
// port were refused less than 30 whole seconds before `now`.
std::optional<std::string> note_drop(uint32_t guest_addr, uint16_t port, std::string_view reason,
                                     Instant now);

// What the filter reads of an IP packet's headers. Exposed for tests and fuzzing.
struct PacketView {
    enum class Shape : uint8_t {
        Empty,         // zero bytes
        OtherVersion,  // neither IPv4 nor IPv6
        ShortIp,       // shorter than the fixed IP header
        BadIpHeader,   // IPv4 header length below 20 bytes
        Fragment,      // IPv4 fragment (more-fragments set or offset non-zero)
        Transport,     // protocol and transport header located
    };
    Shape shape = Shape::Empty;
    uint8_t version = 0;
    uint8_t protocol = 0;  // IPv4 protocol / IPv6 next header (extension headers not followed)
    std::span<const uint8_t> transport;  // bytes after the IP header (may be empty)
};

// Locates the IP header fields and transport header; never reads past `packet`.
PacketView parse_packet(std::span<const uint8_t> packet);

// Test support: forgets GUEST_CAPS (back to "never set") and DROP_LOG.
void reset_for_tests();

}  // namespace vq::wg::guest_filter
