#pragma once
// The operations through which the data plane changes the host's routes, DNS and
// forwarding. One object per running tunnel, shared by its holders; operations may run
// on several threads at once. IPv4 addresses are host byte order.
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vq/common/error.h"

namespace vq::wg::platform {

class VpnRouter {
  public:
    virtual ~VpnRouter() = default;

    // The host's physical default IPv4 gateway; nothing when there is none (or 0.0.0.0).
    virtual std::optional<uint32_t> default_gateway() = 0;
    // NAT of the overlay network onto the default interface, with IP forwarding on.
    virtual Result<void> enable_exit_gateway() = 0;
    virtual void disable_exit_gateway() = 0;
    // Sends the host's IPv4 internet traffic into the tunnel, keeping the exit's
    // endpoint reachable through `gateway`, and points DNS at public resolvers.
    virtual Result<void> enable_vpn_consume(uint32_t own_ipv4, uint32_t exit_endpoint,
                                            uint32_t gateway) = 0;
    virtual void disable_vpn_consume(uint32_t exit_endpoint) = 0;
    virtual Result<void> enable_vpn_consume_v6(const in6_addr& own_ipv6) = 0;
    virtual void disable_vpn_consume_v6() = 0;
    virtual bool exit_capability_available() = 0;
    // Success carries whether anything was installed.
    virtual Result<bool> install_exit_capability() = 0;
    // Host route of a peer's overlay address onto the adapter.
    virtual Result<void> add_peer_route(uint32_t peer, uint32_t own_ipv4) = 0;
    virtual void remove_peer_route(uint32_t peer) = 0;
    virtual Result<void> add_peer_route_v6(const in6_addr& peer, const in6_addr& own_ipv6) = 0;
    virtual void remove_peer_route_v6(const in6_addr& peer) = 0;

    // A whole change of peer host routes at once: removals first, then additions. Gives
    // one "<what> <address> failed: <reason>" text per addition that failed (removals
    // are not reported). This one makes a call per route; a router that can batch them
    // does so.
    struct PeerRouteChange {
        std::vector<uint32_t> remove4, add4;
        std::vector<in6_addr> remove6, add6;
        uint32_t own_ipv4 = 0;
        in6_addr own_ipv6{};
    };
    virtual std::vector<std::string> apply_peer_routes(const PeerRouteChange& change);

    // Drops packets with a source in the overlay's IPv6 range that come in on any
    // interface but the adapter (and loopback, where this host's own calls go): the host
    // takes packets for its overlay address on every interface, so a LAN neighbour could
    // otherwise send as a device. Held until unguard_overlay_sources. This one does
    // nothing.
    virtual Result<void> guard_overlay_sources();
    virtual void unguard_overlay_sources();
};

// The host's own router for the adapter named `ifname`: `ip`, `sysctl`, nftables and the
// system's DNS settings.
std::shared_ptr<VpnRouter> make_host_router(const std::string& ifname);

}  // namespace vq::wg::platform

namespace vq::wg {
using platform::make_host_router;
using platform::VpnRouter;
}  // namespace vq::wg
