#pragma once
// VPN use through an exit peer: this device's internet traffic goes into the tunnel to
// the exit, once a probe has shown that the exit passes it on. DataPlane::set_vpn_consume
// switches it (vq/mesh/data_plane.h); this is what every way out of it shares.
#include "wireguard/data_plane/state.h"

namespace vq::wg {

// Removes the exit routes (IPv4 and IPv6) and the DNS settings of VPN use when they are
// installed, and forgets the exit: nothing of it is left. With `vpn.mu` held; used by
// switching off or to another exit, by stop, and by whatever finds the exit gone.
void end_vpn_consume(VpnRouter& router, VpnState& vpn);

}  // namespace vq::wg
