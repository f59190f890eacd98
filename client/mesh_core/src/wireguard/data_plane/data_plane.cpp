#include "wireguard/data_plane/data_plane.h"

#include <arpa/inet.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "ice/stun.h"
#include "net64/net64.h"
#include "vq/common/overlay.h"
#include "vq/common/thread.h"
#include "wireguard/data_plane/wg_inbound.h"
#include "wireguard/udp_batch.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

namespace {

template <typename T>
Shared<T> make_shared_field(T value = T{}) {
    auto p = std::make_shared<Locked<T>>();
    p->value = std::move(value);
    return p;
}

in6_addr to_in6(const Ipv6Bytes& b) {
    in6_addr a{};
    std::copy(b.begin(), b.end(), a.s6_addr);
    return a;
}

// The device's public address as the first answering STUN server sees the WireGuard
// socket, asked once at start; later refreshes belong to the maintenance loop.
std::optional<SockAddr> gather_reflexive(UdpSocket& socket, const std::vector<std::string>& servers,
                                         std::chrono::milliseconds limit, const LogFn& log) {
    for (const auto& server : servers) {
        std::expected<SockAddr, vq::ice::GatherError> r =
            std::unexpected(vq::ice::GatherError::io("socket closed"));
        socket.with_fd([&](int fd) { r = vq::ice::query_stun_server(fd, server, limit); });
        if (r) return *r;
        log("data_plane: stun " + server + " failed: " + r.error().display());
    }
    return std::nullopt;
}

}  // namespace

Result<void> spawn_named(const std::string& name, std::function<void()> body, const LogFn& log) {
    auto t = vq::start_thread(name, std::move(body), [name, log](const std::string& what) {
        log(vq::panic_line(name, what));
    });
    if (!t)
        return vq::fail(t.error().kind, "thread '" + name + "' could not start: " + t.error().text);
    t->detach();
    return {};
}

Result<std::unique_ptr<DataPlane>> DataPlane::start(std::shared_ptr<UtunTunnel> tun, uint16_t port,
                                                    const Key32& private_key, uint32_t my_ipv4,
                                                    const Ipv6Bytes& my_ipv6,
                                                    std::shared_ptr<VpnRouter> router, LogFn log,
                                                    DataPlaneOptions options) {
    // 1. The socket first: a busy port fails before anything else exists.
    auto bound = UdpSocket::bind_v4(port);
    if (!bound) return std::unexpected(bound.error());
    SharedUdpSocket socket = std::move(*bound);

    if (auto text = vq::net64::refresh_nat64()) log("data_plane: " + *text);
    socket->set_buffer_sizes(4 * 1024 * 1024);

    auto servers = options.stun_servers.empty() ? vq::ice::stun_servers() : options.stun_servers;
    if (servers.size() > 2) servers.resize(2);
    std::optional<SockAddr> reflexive =
        gather_reflexive(*socket, servers, options.stun_timeout, log);

    // Coalesced receives and segmented sends, where the kernel and CORVANE_UDP_BATCH
    // allow them; switched on after the STUN query, which reads the socket plainly.
    udp_batch::Offloads offloads;
    socket->with_fd([&](int fd) { offloads = udp_batch::configure(fd); });
    bool gso = offloads.gso;
    bool gro = offloads.gro;

    if (auto r = socket->set_recv_timeout(std::chrono::milliseconds(200)); !r) {
        socket->close();
        return std::unexpected(r.error());
    }

    std::unique_ptr<DataPlane> dp(new DataPlane());
    dp->private_key = private_key;
    crypto_scalarmult_base(dp->public_key.data(), private_key.data());

    auto [local_tx, local_rx] = BoundedChannel<std::vector<uint8_t>>::create(1024);
    dp->relay_forwarding = make_shared_field<RelayForwarding>();
    dp->relay_forwarding->value.set_local(dp->public_key, std::move(local_tx));
    dp->relay_forwarding->value.set_static_key(
        private_key, (options.clock ? options.clock : vq::SystemClock::shared())->now());

    dp->tun = std::move(tun);
    dp->socket = socket;
    dp->sessions = make_shared_field<PeerTable>();
    dp->stop = std::make_shared<std::atomic<bool>>(false);
    dp->next_index = make_shared_field<uint32_t>(1);
    dp->reflexive = make_shared_field<std::optional<SockAddr>>(reflexive);
    dp->stun_observations = make_shared_field<std::vector<StunObservation>>();
    dp->stun_servers = make_shared_field<std::vector<SockAddr>>();
    dp->stun_pending = make_shared_field<StunTransactions>();
    dp->pmp_external_port_ = make_shared_field<std::optional<uint16_t>>();
    dp->vpn_state = make_shared_field<VpnState>();
    dp->router = std::move(router);
    dp->log = std::make_shared<LogFn>(std::move(log));
    dp->usernat = make_shared_field<std::shared_ptr<UserNat>>();
    dp->exit_clients = make_shared_field<std::map<Ipv6Bytes, uint32_t>>();
    dp->probe_waiter = std::make_shared<Locked<std::optional<std::promise<void>>>>();
    dp->relay_link = make_shared_field<std::optional<RelayLink>>();
    dp->relay_serving = std::make_shared<std::atomic<bool>>(false);
    dp->relay_local_rx = make_shared_field<std::optional<FrameReceiver>>(std::move(local_rx));
    dp->relay_tls = make_shared_field<std::shared_ptr<RelayTlsServer>>();
    dp->tcp443_external_port = make_shared_field<std::optional<uint16_t>>();
    dp->tcp443_attested = std::make_shared<std::atomic<bool>>(false);
    dp->force_refresh = std::make_shared<std::atomic<bool>>(false);
    dp->relay_keepalive_burst = std::make_shared<std::atomic<uint32_t>>(0);
    dp->relay_candidates = make_shared_field<std::vector<RelayCandidate>>();
    dp->relay_events = make_shared_field<std::deque<RelayEvent>>();
    dp->last_relay_send = make_shared_field<std::optional<Instant>>();
    dp->last_stun_reply = make_shared_field<std::optional<Instant>>();
    dp->burst_running = std::make_shared<std::atomic<bool>>(false);
    dp->punch_running = std::make_shared<std::atomic<bool>>(false);
    dp->maint_epoch = std::make_shared<std::atomic<size_t>>(0);
    dp->stun_server_names = servers;
    dp->my_ipv6 = my_ipv6;
    dp->my_ipv4 = my_ipv4;
    dp->port = port;
    dp->gso = gso;
    dp->gro = gro;
    dp->clock = options.clock ? options.clock : vq::SystemClock::shared();
    dp->exit_probe_target = options.exit_probe_target;
    dp->test_udp_mapping =
        options.test_udp_mapping ? options.test_udp_mapping : test_udp_mapping_from_env();

    dp->write_log(std::string("data_plane: udp batch — gso ") + (gso ? "on" : "off") + " / gro " +
                  (gro ? "on" : "off") + " (§6az)");

    // A thread that cannot start fails the start; dropping `dp` stops the ones that did.
    if (auto r = dp->spawn_outbound(); !r) return std::unexpected(r.error());
    if (auto r = dp->spawn_inbound(); !r) return std::unexpected(r.error());
    if (auto r = dp->spawn_timers(); !r) return std::unexpected(r.error());

    std::optional<SockAddr> refl;
    {
        std::lock_guard g(dp->reflexive->mu);
        refl = dp->reflexive->value;
    }
    dp->write_log("data_plane: started, UDP :" + std::to_string(port) + ", reflexive " +
                  (refl ? refl->to_string() : std::string("unknown (will retry)")));
    return dp;
}

DataPlane::~DataPlane() {
    if (stop) stop->store(true);
    if (vpn_state && router) {
        std::lock_guard g(vpn_state->mu);
        const VpnState& v = vpn_state->value;
        if (v.consume_exit) {
            router->disable_vpn_consume(*v.consume_exit);
            router->disable_vpn_consume_v6();
        }
        if (v.gateway_on) router->disable_exit_gateway();
    }
    // Closing here rather than with the last thread's reference frees the port at
    // once, so an immediate restart binds it again; the threads see the closed socket
    // and the stop flag and end on their own.
    if (tun) tun->wake();
    if (socket) socket->close();
}

std::shared_ptr<WgInbound> DataPlane::inbound_ctx() const {
    auto inbound = std::make_shared<WgInbound>(tun, sessions, usernat, exit_clients, probe_waiter,
                                               vpn_state, log, clock);
    inbound->set_exit_probe_target(exit_probe_target);
    return inbound;
}

void DataPlane::set_relay_candidates(std::vector<RelayCandidate> candidates) {
    std::lock_guard g(relay_candidates->mu);
    relay_candidates->value = std::move(candidates);
}

bool DataPlane::set_relay_allowlist(RelayAllowlist list) {
    std::lock_guard g(relay_forwarding->mu);
    return relay_forwarding->value.set_allowlist(std::move(list));
}

std::vector<PeerLiveness> DataPlane::peer_liveness() const {
    Instant now = clock->now();
    std::vector<PeerLiveness> out;
    std::lock_guard g(sessions->mu);
    out.reserve(sessions->value.size());
    for (const auto& [vid, peer] : sessions->value) out.push_back(liveness_of(peer, now));
    return out;
}

std::optional<SockAddr> DataPlane::reflexive_address() const {
    std::lock_guard g(reflexive->mu);
    return reflexive->value;
}

std::optional<uint16_t> DataPlane::pmp_external_port() const {
    std::lock_guard g(pmp_external_port_->mu);
    return pmp_external_port_->value;
}

uint8_t DataPlane::reachability_grade() const {
    // The grade describes how well this device serves as a relay; without relay
    // serving there is nothing to grade.
    if (!relay_serving->load()) return 0;
    return 0;
}

VpnState DataPlane::vpn_snapshot() const {
    std::lock_guard g(vpn_state->mu);
    return vpn_state->value;
}

void DataPlane::set_peers(const std::vector<PeerConfig>& peers, uint32_t own_vid) {
    std::vector<PeerGroup> groups = group_peer_routes(peers, own_vid);
    Instant now = clock->now();

    std::set<uint32_t> old4, new4, own;
    std::set<Ipv6Bytes> old6, new6;
    std::string line;
    {
        std::lock_guard g(sessions->mu);
        PeerTable& table = sessions->value;
        for (const auto& [vid, peer] : table) {
            for (const auto& r : peer.routes) {
                old4.insert(r.ipv4);
                old6.insert(r.ipv6);
            }
        }
        std::erase_if(table, [&](const auto& kv) {
            return std::none_of(groups.begin(), groups.end(),
                                [&](const PeerGroup& gr) { return gr.vid == kv.first; });
        });
        std::erase_if(table, [&](const auto& kv) {
            return !session_key_still_matches(kv.first, kv.second.public_key, groups);
        });

        auto link_copy = [&]() {
            std::lock_guard lg(relay_link->mu);
            return relay_link->value;
        };

        for (const PeerGroup& gr : groups) {
            auto it = table.find(gr.vid);
            if (it != table.end()) {
                PeerSession& peer = it->second;
                bool changed = peer.endpoints != gr.endpoints;
                if (changed) {
                    peer.last_punch.reset();
                    peer.punch_attempts = 0;
                    peer.rebuild_streak = 0;
                }
                peer.endpoints = gr.endpoints;
                peer.routes = gr.routes;
                peer.live = gr.live;
                if (changed && !peer.confirmed_endpoint && !peer.endpoints.empty() &&
                    whole_secs(peer.last_initiation, now) >= 2) {
                    peer.last_initiation = now;
                    SessionOutput out = peer.wg->initiate_handshake();
                    if (out.kind == SessionOutput::Kind::ToNetwork) {
                        send_to_peer(*socket, link_copy(), relay_forwarding.get(), *socket,
                                     peer.public_key, std::nullopt, peer.endpoints, out.bytes,
                                     peer.relay_ok(now));
                        peer.arm_resend(out.bytes, now);
                    }
                }
                continue;
            }
            uint32_t index;
            {
                std::lock_guard ig(next_index->mu);
                index = next_index->value++;
            }
            PeerSession peer;
            peer.wg = std::make_unique<WgSession>(private_key, gr.public_key, index, clock);
            SessionOutput out = peer.wg->initiate_handshake();
            bool sent = out.kind == SessionOutput::Kind::ToNetwork;
            if (sent) {
                send_to_peer(*socket, link_copy(), relay_forwarding.get(), *socket, gr.public_key,
                             std::nullopt, gr.endpoints, out.bytes, gr.live);
            }
            peer.last_initiation = now;
            peer.session_built = now;
            peer.public_key = gr.public_key;
            peer.routes = gr.routes;
            peer.endpoints = gr.endpoints;
            peer.vid = gr.vid;
            peer.live = gr.live;
            if (sent) peer.arm_resend(out.bytes, now);
            table.emplace(gr.vid, std::move(peer));
        }

        own.insert(my_ipv4);
        for (const auto& [vid, peer] : table) {
            for (const auto& r : peer.routes)
                if (r.source) own.insert(*r.source);
        }
        std::string confirmed;
        size_t n_confirmed = 0;
        for (const auto& [vid, peer] : table) {
            for (const auto& r : peer.routes) {
                if (!r.source && !own.contains(r.ipv4)) new4.insert(r.ipv4);
                new6.insert(r.ipv6);
            }
            if (peer.confirmed_endpoint) {
                if (n_confirmed++) confirmed += ",";
                confirmed += std::to_string(vid);
            }
        }
        line = "data_plane: peer set updated, " + std::to_string(table.size()) + " active (" +
               std::to_string(n_confirmed) + " confirmed: [" + confirmed + "])";
        write_log(line);
    }

    // Route tools run without the table lock so the packet threads never wait on them.
    Instant t0 = std::chrono::steady_clock::now();
    size_t changed = 0;
    for (uint32_t a : old4) changed += !new4.contains(a);
    for (uint32_t a : new4) changed += !old4.contains(a);
    for (const auto& a : old6) changed += !new6.contains(a);
    for (const auto& a : new6) changed += !old6.contains(a);

    for (uint32_t a : old4)
        if (!new4.contains(a) && !own.contains(a)) router->remove_peer_route(a);
    for (const auto& a : old6)
        if (!new6.contains(a)) router->remove_peer_route_v6(to_in6(a));
    for (uint32_t a : new4) {
        if (old4.contains(a)) continue;
        if (auto r = router->add_peer_route(a, my_ipv4); !r)
            write_log("data_plane: add_peer_route " + vq::ipv4_text(a) +
                      " failed: " + r.error().text);
    }
    in6_addr mine6 = to_in6(my_ipv6);
    for (const auto& a : new6) {
        if (old6.contains(a)) continue;
        if (auto r = router->add_peer_route_v6(to_in6(a), mine6); !r)
            write_log("data_plane: add_peer_route_v6 " + vq::ipv6_text(to_in6(a)) +
                      " failed: " + r.error().text);
    }
    if (changed) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        write_log("data_plane: " + std::to_string(changed) + " peer route(s) synced in " +
                  std::to_string(ms) + "ms");
    }
}

std::optional<uint32_t> primary_lan_ipv4(const SockAddr& probe) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<uint32_t> out;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, probe.sa(), probe.len()) == 0) {
        if (auto local = vq::net::local_address(fd); local && local->is_v4()) {
            uint32_t a = local->v4_host();
            if ((a >> 24) != 127) out = a;
        }
    }
    ::close(fd);
    return out;
}

}  // namespace vq::wg
