// Switching VPN use, in this order: with `vpn` held, the routes of an earlier exit go
// and the state is cleared; the exit's endpoint is read under `peers`; the default
// gateway is asked for. Then, without any lock, the probe runs (up to 5 attempts) and
// the router installs the routes; last, with `vpn` held again, the new state is kept.
// While the probe and the routes are under way the state says "no exit", so the exit
// watchdog leaves it alone; calls are serialised by the tunnel state's lock.
#include <cstdlib>

#include "vq/common/overlay.h"
#include "vq/mesh/data_plane.h"
#include "wireguard/data_plane/relay_links.h"
#include "wireguard/data_plane/state.h"

namespace vq::wg {

namespace {

constexpr uint32_t kDefaultProbeTarget = 0x01010101;  // 1.1.1.1
constexpr uint32_t kConsumeProbeAttempts = 5;

}  // namespace

uint32_t exit_probe_target_from_env() {
    const char* v = std::getenv("CORVANE_EXIT_PROBE_TARGET");
    if (!v || !*v) return kDefaultProbeTarget;
    auto a = vq::parse_ipv4(v);
    return a && *a != 0 ? *a : kDefaultProbeTarget;
}

bool DataPlane::probe_relay(uint32_t vid, uint32_t attempts) const {
    if (options_.exit_probe) return options_.exit_probe(vid, attempts);
    return vq::wg::probe_relay(*state_, vid, attempts);
}

Result<void> DataPlane::set_vpn_consume(std::optional<uint32_t> vid) {
    DataPlaneState& st = *state_;
    SockAddr endpoint;
    uint32_t gateway = 0;
    {
        vq::MutexLock g(st.vpn.mu);
        if (vid && st.vpn.state.consume_vid == vid) return {};
        end_vpn_consume(*st.router, st.vpn.state);
        if (!vid) {
            st.log("data_plane: vpn consume mode off");
            return {};
        }
        {
            vq::MutexLock pg(st.peers.mu);
            auto it = st.peers.table.find(*vid);
            if (it == st.peers.table.end()) return fail("exit peer not in session set");
            const PeerSession& peer = it->second;
            // Only the first candidate counts when no endpoint is confirmed yet.
            std::optional<SockAddr> chosen = peer.confirmed_endpoint;
            if (!chosen && !peer.endpoints.empty()) chosen = peer.endpoints.front();
            if (!chosen || !chosen->is_v4())
                return fail("exit peer has no usable IPv4 endpoint yet");
            endpoint = *chosen;
        }
        auto gw = st.router->default_gateway();
        if (!gw) return fail("no default gateway (offline?)");
        gateway = *gw;
    }

    st.log("data_plane: probing exit " + std::to_string(*vid) + " before switching routes...");
    if (!probe_relay(*vid, kConsumeProbeAttempts)) {
        st.log(
            "data_plane: exit did not relay a probe — NOT switching routes (internet left as-is)");
        return fail("exit is not relaying internet traffic yet — routes left unchanged");
    }
    if (auto r = st.router->enable_vpn_consume(st.id.my_ipv4, endpoint.v4_host(), gateway); !r)
        return std::unexpected(r.error());
    if (auto r = st.router->enable_vpn_consume_v6(to_in6(st.id.my_ipv6)); !r)
        st.log("data_plane: enable_vpn_consume_v6 failed (" + r.error().text +
               ") — v4-only consume");

    vq::MutexLock g(st.vpn.mu);
    st.vpn.state.consume_vid = vid;
    st.vpn.state.consume_exit = endpoint.v4_host();
    st.vpn.state.last_probe_ok = st.now();
    st.log("data_plane: vpn consume mode ON via vid " + std::to_string(*vid) + " (endpoint " +
           endpoint.to_string() + ") — relay verified");
    return {};
}

}  // namespace vq::wg
