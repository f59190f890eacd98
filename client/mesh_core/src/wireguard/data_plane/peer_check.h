#pragma once
// Which entries of a peer list may become routes into the tunnel. The list comes from
// the application, which copies it from the coordination server: whatever address an
// entry names is routed into the tunnel, so a hostile server (or a hostile caller of
// the local channel) could pull any destination of this host into the mesh, its own
// way to the server included. An entry is taken only when its addresses are the ones
// its virtual id owns on the overlay:
//
//   - the virtual id lies in 1-4194303 (0 and higher ids alias other overlay addresses);
//   - `ipv4`, when given, is the overlay address of that id (the IPv6 address is always
//     the id's own);
//   - that address is not this device's own, and no relay endpoint;
//   - no earlier entry of the list has the same id.
//
// Every other entry is dropped whole, with one line naming it and why.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "vq/schema/peer_records.h"

namespace vq::wg {

inline constexpr uint32_t kMaxOverlayVid = (1u << 22) - 1;

struct PeerCheckContext {
    uint32_t my_ipv4 = 0;                // host byte order
    std::set<uint32_t> relay_endpoints;  // IPv4 addresses the relays are reached at
};

// The relay endpoints of a pool: the UDP relays' addresses and the TCP 443 relays'
// hosts, where those are IPv4 addresses.
std::set<uint32_t> relay_endpoint_ipv4s(const std::vector<RelayCandidate>& pool);

// The entries that may be installed, in list order; with `dropped`, one line per entry
// left out ("set_peers: peer vid 7 dropped: ...").
std::vector<PeerConfig> check_peer_records(const std::vector<PeerConfig>& peers,
                                           const PeerCheckContext& context,
                                           std::vector<std::string>* dropped = nullptr);

}  // namespace vq::wg
