#include "wireguard/exit/exit_gateway.h"

#include <cstring>

#include "usernat/tcp_namespace.h"
#include "vq/common/bytes.h"
#include "vq/common/ip_packet.h"
#include "vq/common/overlay.h"
#include "vq/mesh/data_plane.h"
#include "wireguard/data_plane/outbound.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

namespace {

std::string optional_text(const std::optional<uint32_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}
std::string optional_text(const std::optional<SockAddr>& v) {
    return v ? "Some(" + v->to_string() + ")" : "None";
}

}  // namespace

ReplySink::ReplySink(const std::shared_ptr<DataPlaneState>& state) : st_(state) {}

void ReplySink::operator()(std::vector<uint8_t> packet) {
    auto st = st_.lock();
    if (!st) return;
    vq::IpPacketView ip(packet);
    Ipv6Bytes key{};  // IPv4 as ::ffff:a.b.c.d, as the inbound path notes clients
    std::optional<uint32_t> dst4;
    if (ip.v4()) {
        dst4 = ip.v4_destination();
        key[10] = key[11] = 0xff;
        vq::store_be32(key.data() + 12, *dst4);
    } else if (ip.v6()) {
        std::memcpy(key.data(), ip.v6_destination().data(), 16);
    } else {
        return;
    }
    // Written only into the lines that are logged: this runs for every packet back.
    auto dst_text = [&] {
        if (dst4) return vq::ipv4_text(*dst4);
        in6_addr a{};
        std::memcpy(a.s6_addr, key.data(), 16);
        return vq::ipv6_text(a);
    };

    std::optional<uint32_t> via;
    {
        vq::MutexLock g(st->exit.mu);
        if (auto it = st->exit.clients.find(key); it != st->exit.clients.end()) via = it->second;
    }

    uint64_t n = 0;
    bool logged = false;
    uint32_t vid = 0;
    std::optional<SockAddr> confirmed;
    std::vector<SockAddr> endpoints;
    Key32 public_key{};
    bool relay_ok = false;
    std::vector<uint8_t> datagram;
    {
        vq::MutexLock g(st->peers.mu);
        PeerTable& table = st->peers.table;
        PeerSession* peer = nullptr;
        if (via)
            if (auto it = table.find(*via); it != table.end()) peer = &it->second;
        for (auto it = table.begin(); !peer && it != table.end(); ++it) {
            for (const auto& r : it->second.routes) {
                if (dst4 ? r.ipv4 == *dst4 : r.ipv6 == key) {
                    peer = &it->second;
                    break;
                }
            }
        }
        n = count_->fetch_add(1) + 1;
        logged = n <= kReplyLogFirst || n % kReplyLogEvery == 0;
        if (!peer) {
            if (logged)
                st->log("usernat: reply #" + std::to_string(n) +
                        " DROPPED — no peer route for dst " + dst_text() +
                        " (via_vid=" + optional_text(via) + ")");
            return;
        }
        vid = peer->vid;
        confirmed = peer->confirmed_endpoint;
        endpoints = peer->endpoints;
        public_key = peer->public_key;
        relay_ok = peer->relay_ok(st->now());
        SessionOutput out = peer->wg->encapsulate(packet);
        if (out.kind != SessionOutput::Kind::ToNetwork || out.bytes.empty()) {
            if (logged)
                st->log("usernat: reply #" + std::to_string(n) + " for vid " + std::to_string(vid) +
                        " dst " + dst_text() + " not encapsulable");
            return;
        }
        count_sent(*peer, out.bytes);
        datagram = std::move(out.bytes);
    }
    std::optional<RelayLink> link = st->relay.link_copy();
    send_to_peer(*st->socket, link, &st->relay, *st->socket, public_key, confirmed, endpoints,
                 datagram, relay_ok);
    if (logged)
        st->log("usernat: reply #" + std::to_string(n) + " -> vid " + std::to_string(vid) + " (" +
                std::to_string(datagram.size()) + " B) dst " + dst_text() + " (confirmed=" +
                optional_text(confirmed) + ", relay=" + (link ? "true" : "false") + ")");
}

Result<void> DataPlane::set_exit_gateway(bool enabled) {
    DataPlaneState& st = *state_;
    {
        vq::MutexLock g(st.vpn.mu);
        if (st.vpn.state.gateway_on == enabled) return {};
    }
    // The NAT's namespace is built and torn down outside `vpn` and `exit`, which the
    // packet threads take all the time; only the swap happens under them. Calls are
    // serialised by the tunnel state's lock, so the check above still holds.
    if (!enabled) {
        std::shared_ptr<UserNat> old;
        {
            vq::MutexLock g(st.vpn.mu);
            old = st.exit.take_nat();
            st.vpn.state.gateway_on = false;
        }
        st.log("data_plane: exit gateway OFF");
        old.reset();
        return {};
    }
    usernat::EngineOptions o;
    o.clock = st.clock;
    o.max_flows_per_client = options_.exit_flows_per_client;
    o.max_flows_total = options_.exit_flows_total;
    auto nat = usernat::UserNat::start(ReplySink(state_), st.log_line, std::move(o));
    if (!nat) return fail("exit gateway start failed: " + nat.error().text);
    {
        vq::MutexLock g(st.vpn.mu);
        vq::MutexLock e(st.exit.mu);
        st.exit.usernat = std::make_shared<ExitNat>(std::move(*nat));
        st.vpn.state.gateway_on = true;
    }
    st.log("data_plane: exit gateway ON (userspace NAT)");
    return {};
}

void remove_stale_exit_namespaces(const LogFn& log) {
    usernat::TcpNamespace::remove_stale(*SystemToolRunner::shared(), log);
}

}  // namespace vq::wg
