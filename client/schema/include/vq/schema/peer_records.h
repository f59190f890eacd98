#pragma once
// The records in which the data plane meets the local request channel: the peer list
// and relay pool the application sends, the relay grants, and the per-peer status the
// data plane hands back. JSON keys are the member names.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vq/common/error.h"
#include "vq/common/hex.h"
#include "vq/common/strict_json.h"

namespace vq::wg {

using Json = vq::json::Json;

// One peer as the application sees it. Texts are kept as received; the data plane
// interprets them when the list is installed (see the helpers below).
struct PeerConfig {
    uint32_t virtual_id = 0;
    std::string wg_public_key;           // 64 hex digits, either case
    std::vector<std::string> endpoints;  // "1.2.3.4:5", "[fd00::1]:5"
    std::string ipv4;                    // overlay IPv4, dotted; empty: derived from the vid
    std::string my_source_ipv4;          // this device's source toward the peer; empty: none
    bool live = true;

    bool operator==(const PeerConfig&) const = default;

    // Exactly 64 hex digits (no trimming) give the key; anything else means the data
    // plane ignores this peer.
    std::optional<Key32> public_key() const;
    // `ipv4` when it is a dotted address other than 0.0.0.0, else derived from the vid
    // (host byte order).
    uint32_t overlay_ipv4() const;
    // `my_source_ipv4` when it is a dotted address other than 0.0.0.0.
    std::optional<uint32_t> source_ipv4() const;
};

// One entry of the relay pool. Stored unchanged; relay choice applies the rules.
struct RelayCandidate {
    uint8_t transport_mode = 0;  // 0 UDP peer relay, 1 TLS relay on TCP 443, other: unused
    std::string address;         // mode 0 "ip:port"; mode 1 "host:port" (split at the last colon)
    std::string cert_fp;         // mode 1: the certificate's SHA-256 pin as 64 hex digits

    bool operator==(const RelayCandidate&) const = default;
};

// Which devices this node may relay for: the account's own devices, and per shared
// device the peers it may reach through us.
struct RelayAllowlist {
    std::set<Key32> own;
    std::map<Key32, std::set<Key32>> grants;

    bool operator==(const RelayAllowlist&) const = default;
};

// Per-peer packet counters; start at 0 with the peer's session record, never reset.
struct PeerTraffic {
    uint64_t rx_data = 0;
    uint64_t rx_keepalive = 0;
    uint64_t rx_hs_init = 0;
    uint64_t rx_hs_resp = 0;
    uint64_t rx_other = 0;
    uint64_t rx_cookie = 0;
    uint64_t rx_off_path = 0;
    uint64_t rx_relay = 0;
    uint64_t tx_data = 0;
    uint64_t tx_hs_init = 0;

    bool operator==(const PeerTraffic&) const = default;

    // Log form; rx_other is deliberately not shown.
    std::string text() const;
};

enum class LivenessState : uint8_t { Connected, Stale, Dropped };
enum class PathKind : uint8_t { Direct, Relay, None };
std::string_view to_text(LivenessState s);  // "connected", "stale", "dropped"
std::string_view to_text(PathKind p);       // "direct", "relay", "none"

struct PeerLiveness {
    uint32_t virtual_id = 0;
    LivenessState state = LivenessState::Dropped;
    std::optional<uint64_t> silent_secs;  // null: nothing ever received
    PathKind path = PathKind::None;
    std::optional<uint64_t> direct_silent_secs;
    std::optional<uint64_t> relay_silent_secs;
    PeerTraffic traffic;

    bool operator==(const PeerLiveness&) const = default;
};

// Strict readers: object form (unknown keys skipped, duplicates and missing required
// keys refused, null never taken for absent) or array form in member order.
Result<PeerConfig> read_peer_config(const Json& v);
Result<RelayCandidate> read_relay_candidate(const Json& v);
// The lists must be JSON arrays; one bad element fails the whole list.
Result<std::vector<PeerConfig>> read_peer_configs(const Json& v);
Result<std::vector<RelayCandidate>> read_relay_candidates(const Json& v);

// Writers: members in declaration order, every member present, null for absent values.
Json to_json(const PeerConfig& p);
Json to_json(const RelayCandidate& c);
Json to_json(const PeerTraffic& t);
Json to_json(const PeerLiveness& l);
Json to_json(const std::vector<PeerLiveness>& list);

}  // namespace vq::wg
