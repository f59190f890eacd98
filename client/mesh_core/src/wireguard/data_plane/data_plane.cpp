// The data plane's life. Start, in this order:
//   1. bind the UDP socket (a busy port fails here, before anything else exists);
//   2. socket buffers, one STUN query for the public address, batching, receive limit;
//   3. the shared state (identity, socket, adapter, router, log, the lock groups);
//   4. the threads: "wg-tx", "wg-seal-N", "wg-relay-local", "wg-rx-write", "wg-open-N",
//      "wg-rx", "wg-maint".
// Stop mirrors it in reverse: raise the stop signal and take down the exit routes; wake
// every thread (adapter woken, socket closed, relay channel, send pipeline and adapter
// writer closed);
// join them all, with a bound; the socket's port is free before stop returns; last, the
// exit gateway's NAT stops, its threads joined and its namespace removed.
#include "vq/mesh/data_plane.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>
#include <unordered_map>

#include "ice/stun.h"
#include "net64/net64.h"
#include "vq/common/overlay.h"
#include "vq/mesh/keys.h"
#include "wireguard/data_plane/adapter_writer.h"
#include "wireguard/data_plane/maintenance.h"
#include "wireguard/data_plane/outbound.h"
#include "wireguard/data_plane/peer_check.h"
#include "wireguard/data_plane/receive.h"
#include "wireguard/data_plane/rx_open.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/exit/exit_gateway.h"
#include "wireguard/exit/vpn_consume.h"
#include "wireguard/udp_batch.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

namespace {

// How long stop waits for the threads it woke; each ends within one of its waits.
constexpr auto kStopJoinLimit = std::chrono::seconds(2);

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

Result<std::unique_ptr<DataPlane>> DataPlane::start(std::shared_ptr<TunDevice> tun, uint16_t port,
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

    DataPlaneState::Setup setup;
    setup.identity.private_key = private_key;
    setup.identity.public_key = public_key_from_private(private_key);
    setup.identity.my_ipv4 = my_ipv4;
    setup.identity.my_ipv6 = my_ipv6;
    setup.identity.port = port;
    setup.identity.gso = gso;
    setup.identity.gro = gro;
    setup.identity.stun_server_names = servers;
    setup.settings.exit_probe_target =
        options.exit_probe_target ? *options.exit_probe_target : exit_probe_target_from_env();
    setup.settings.test_udp_mapping =
        options.test_udp_mapping ? options.test_udp_mapping : test_udp_mapping_from_env();
    setup.tun = std::move(tun);
    setup.socket = socket;
    setup.router = std::move(router);
    setup.log = std::move(log);
    setup.clock = options.clock;
    auto st = std::make_shared<DataPlaneState>(std::move(setup));
    st->stun.reflexive = reflexive;
    std::unique_ptr<DataPlane> dp(new DataPlane(st));
    dp->options_ = std::move(options);

    st->log(std::string("data_plane: udp batch — gso ") + (gso ? "on" : "off") + " / gro " +
            (gro ? "on" : "off") + " (§6az)");
    st->log("data_plane: tun offload — " + st->tun->offload_text());

    // A thread that cannot start fails the start; dropping `dp` stops the ones that did.
    if (auto r = dp->start_threads(); !r) return std::unexpected(r.error());

    std::optional<SockAddr> refl;
    {
        std::lock_guard g(st->stun.mu);
        refl = st->stun.reflexive;
    }
    st->log("data_plane: started, UDP :" + std::to_string(port) + ", reflexive " +
            (refl ? refl->to_string() : std::string("unknown (will retry)")));
    return dp;
}

DataPlane::DataPlane(std::shared_ptr<DataPlaneState> state) : state_(std::move(state)) {}

Result<void> DataPlane::start_threads() {
    const std::shared_ptr<DataPlaneState>& st = state_;

    // Frames that this device's own forwarding table addresses to it.
    auto [local_tx, local_rx] = BoundedChannel<std::vector<uint8_t>>::create(1024);
    {
        std::lock_guard g(st->relay.mu);
        st->relay.forwarding.set_local(st->id.public_key, std::move(local_tx));
        st->relay.forwarding.set_static_key(st->id.private_key, st->now());
    }

    const char* crypto_setting = std::getenv("CORVANE_CRYPTO_THREADS");
    auto crypto = crypto_threads_from(crypto_setting, std::thread::hardware_concurrency());
    if (!crypto)
        st->log(std::string("data_plane: CORVANE_CRYPTO_THREADS=\"") + crypto_setting +
                "\" is not a number; no crypto threads");
    size_t sealers = crypto.value_or(0);
    if (sealers) pipeline_ = std::make_shared<TxPipeline>(sealers + 2);
    st->log("data_plane: seal threads " + std::to_string(sealers));
    auto tx = [st, pipeline = pipeline_] { run_outbound(*st, pipeline.get()); };
    if (auto r = st->start_thread("wg-tx", std::move(tx)); !r) return r;
    for (size_t i = 0; i < sealers; ++i) {
        auto seal = [st, pipeline = pipeline_] { pipeline->run_sealer(*st); };
        if (auto r = st->start_thread("wg-seal-" + std::to_string(i + 1), std::move(seal)); !r)
            return r;
    }

    auto relay_local = [st, frames = std::move(local_rx)]() mutable {
        run_relay_local(*st, frames);
    };
    if (auto r = st->start_thread("wg-relay-local", std::move(relay_local)); !r) return r;

    writer_ = std::make_shared<AdapterWriter>(st->tun);
    auto write = [writer = writer_] { writer->run(); };
    if (auto r = st->start_thread("wg-rx-write", std::move(write)); !r) return r;

    size_t openers = sealers;
    if (openers)
        rx_pool_ =
            std::make_shared<RxOpenPool>(st, std::make_shared<WgInbound>(st), writer_, openers + 2);
    st->log("data_plane: open threads " + std::to_string(openers));
    for (size_t i = 0; i < openers; ++i) {
        auto open = [pool = rx_pool_] { pool->run_opener(); };
        if (auto r = st->start_thread("wg-open-" + std::to_string(i + 1), std::move(open)); !r)
            return r;
    }
    auto rx = [path = RxPath(st, writer_, rx_pool_)]() mutable { run_receive(path); };
    if (auto r = st->start_thread("wg-rx", std::move(rx)); !r) return r;

    // The loop is built on its thread, so its timers count from the moment it begins.
    auto maint = [st] { MaintLoop(st).run(); };
    return st->start_thread("wg-maint", std::move(maint));
}

DataPlane::~DataPlane() {
    stop();
}

void DataPlane::stop() {
    if (stopped_) return;
    stopped_ = true;
    DataPlaneState& st = *state_;
    st.stop.raise();
    {
        std::lock_guard g(st.vpn.mu);
        end_vpn_consume(*st.router, st.vpn.state);
        if (st.vpn.state.gateway_on) st.router->disable_exit_gateway();
    }
    // Closing the socket here rather than with its last holder frees the port at once,
    // so an immediate restart binds it again.
    st.tun->wake();
    st.socket->close();
    std::shared_ptr<RelayTlsServer> tls_server;
    {
        std::lock_guard g(st.relay.mu);
        st.relay.forwarding.close_local();
        tls_server = std::move(st.relay.tls);
    }
    // Its threads hold the state; stopping it lets them go.
    tls_server.reset();
    if (pipeline_) pipeline_->close();
    if (rx_pool_) rx_pool_->close();
    if (writer_) writer_->close();
    for (const auto& name : st.threads.join_all(kStopJoinLimit))
        st.log("data_plane: thread '" + name + "' did not end within " +
               std::to_string(kStopJoinLimit.count()) + "s of stop");
    {
        // One the maintenance thread started while stopping.
        std::lock_guard g(st.relay.mu);
        tls_server = std::move(st.relay.tls);
    }
    tls_server.reset();
    // The exit role's NAT goes last, with its threads and its namespace; nothing hands
    // it packets any more.
    take_exit_nat(st).reset();
}

void DataPlane::set_relay_candidates(std::vector<RelayCandidate> candidates) {
    std::lock_guard g(state_->relay.mu);
    state_->relay.candidates = std::move(candidates);
}

bool DataPlane::set_relay_allowlist(RelayAllowlist list) {
    std::lock_guard g(state_->relay.mu);
    return state_->relay.forwarding.set_allowlist(std::move(list));
}

std::vector<PeerLiveness> DataPlane::peer_liveness() const {
    Instant now = state_->now();
    std::vector<PeerLiveness> out;
    std::lock_guard g(state_->peers.mu);
    out.reserve(state_->peers.table.size());
    for (const auto& [vid, peer] : state_->peers.table) out.push_back(liveness_of(peer, now));
    return out;
}

std::optional<SockAddr> DataPlane::reflexive_address() const {
    std::lock_guard g(state_->stun.mu);
    return state_->stun.reflexive;
}

std::optional<uint16_t> DataPlane::pmp_external_port() const {
    std::lock_guard g(state_->ports.mu);
    return state_->ports.pmp_external_port;
}

uint8_t DataPlane::reachability_grade() const {
    // 1: reachable from outside through a router mapping, with an allowlist of devices
    // to relay for. One lock at a time.
    {
        std::lock_guard g(state_->relay.mu);
        if (!state_->relay.forwarding.allowlist()) return 0;
    }
    std::lock_guard g(state_->ports.mu);
    return state_->ports.pmp_external_port ? 1 : 0;
}

VpnState DataPlane::vpn_snapshot() const {
    std::lock_guard g(state_->vpn.mu);
    return state_->vpn.state;
}

namespace {
// What a peer's address may not be: ours, or where a relay is reached.
PeerCheckContext peer_check_context(DataPlaneState& st) {
    PeerCheckContext c;
    c.my_ipv4 = st.id.my_ipv4;
    std::lock_guard g(st.relay.mu);
    c.relay_endpoints = relay_endpoint_ipv4s(st.relay.candidates);
    if (st.relay.link && st.relay.link->kind == RelayLink::Kind::Udp && st.relay.link->udp.is_v4())
        c.relay_endpoints.insert(st.relay.link->udp.v4_host());
    return c;
}
}  // namespace

void DataPlane::set_peers(const std::vector<PeerConfig>& list, uint32_t own_vid) {
    DataPlaneState& st = *state_;
    std::vector<std::string> skipped;
    const std::vector<PeerConfig> peers =
        check_peer_records(list, peer_check_context(st), &skipped);
    std::vector<PeerGroup> groups = group_peer_routes(peers, own_vid, &skipped);

    // The peers that the list adds are made whole before the table is locked for the
    // update, with their first initiations and the makings of their second: their key
    // exchanges are the costly part of a long list, and the packet threads need the table
    // meanwhile. The first initiations leave once the table is unlocked, in the list's
    // order: a thousand new peers with a few endpoints each are thousands of sends.
    Instant now = st.now();
    struct NewPeer {
        PeerSession peer;
        std::optional<Encapsulated> initiation;
    };
    auto new_peer = [&](const PeerGroup& gr, uint32_t index) {
        NewPeer made;
        PeerSession& peer = made.peer;
        peer.wg = std::make_unique<WgSession>(noise::make_static_pair(st.local_keys, gr.public_key),
                                              index, st.clock);
        SessionOutput out = peer.wg->initiate_handshake();
        // Its retry comes in 5 s, when the maintenance tick holds the table for every peer
        // of the list that has not answered.
        peer.wg->tunnel().offer_prepared(noise::prepare_initiation(peer.wg->statics()));
        peer.last_initiation = now;
        peer.session_built = now;
        peer.public_key = gr.public_key;
        peer.routes = gr.routes;
        peer.endpoints = gr.endpoints;
        peer.vid = gr.vid;
        peer.live = gr.live;
        if (out.kind == SessionOutput::Kind::ToNetwork) {
            peer.arm_resend(out.bytes, now);
            Encapsulated& e = made.initiation.emplace();
            e.candidates = gr.endpoints;
            e.datagram = std::move(out.bytes);
            e.public_key = gr.public_key;
            e.relay_ok = gr.live;  // no receive history yet
        }
        return made;
    };
    std::unordered_map<uint32_t, NewPeer> made;
    {
        std::vector<std::pair<const PeerGroup*, uint32_t>> to_make;  // with its index
        {
            std::lock_guard g(st.peers.mu);
            for (const PeerGroup& gr : groups) {
                auto it = st.peers.table.find(gr.vid);
                if (it == st.peers.table.end() || it->second.public_key != gr.public_key)
                    to_make.emplace_back(&gr, st.peers.take_index());
            }
        }
        made.reserve(to_make.size());
        for (const auto& [gr, index] : to_make) made.emplace(gr->vid, new_peer(*gr, index));
    }

    // old4 holds every IPv4 address of the previous routes; routed4 only those that got a
    // host route (a guest's entry and our own address get none), so an address that gains
    // its route back, such as a peer that is no longer a guest, is added again.
    std::set<uint32_t> old4, routed4, new4, own;
    std::set<Ipv6Bytes> old6, new6;
    std::string line;
    std::vector<Encapsulated> initiations;  // sent once the table is unlocked
    {
        std::lock_guard g(st.peers.mu);
        // The list comes again every few seconds: what it leaves out is told once.
        std::set<std::string> now_skipped(skipped.begin(), skipped.end());
        for (const auto& why : now_skipped)
            if (!st.peers.skipped.contains(why)) st.log("data_plane: " + why);
        st.peers.skipped = std::move(now_skipped);
        PeerTable& table = st.peers.table;
        std::set<uint32_t> old_own{st.id.my_ipv4};
        for (const auto& [vid, peer] : table) {
            for (const auto& r : peer.routes) {
                old4.insert(r.ipv4);
                old6.insert(r.ipv6);
                if (r.source) old_own.insert(*r.source);
            }
        }
        for (const auto& [vid, peer] : table)
            for (const auto& r : peer.routes)
                if (!r.source && !old_own.contains(r.ipv4)) routed4.insert(r.ipv4);
        // A peer stays when a group has its vid and the same key; a peer whose key
        // changed is made anew below. (Group vids are distinct.)
        std::unordered_map<uint32_t, const PeerGroup*> group_of_vid;
        group_of_vid.reserve(groups.size());
        for (const PeerGroup& gr : groups) group_of_vid.emplace(gr.vid, &gr);
        std::erase_if(table, [&](const auto& kv) {
            auto g = group_of_vid.find(kv.first);
            return g == group_of_vid.end() || g->second->public_key != kv.second.public_key;
        });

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
                        peer.arm_resend(out.bytes, now);
                        Encapsulated& e = initiations.emplace_back();
                        e.candidates = peer.endpoints;
                        e.datagram = std::move(out.bytes);
                        e.public_key = peer.public_key;
                        e.relay_ok = peer.relay_ok(now);
                    }
                }
                continue;
            }
            auto m = made.find(gr.vid);
            NewPeer added = m != made.end() && m->second.peer.public_key == gr.public_key
                                ? std::move(m->second)
                                : new_peer(gr, st.peers.take_index());
            if (added.initiation) initiations.push_back(std::move(*added.initiation));
            table.emplace(gr.vid, std::move(added.peer));
        }
        st.peers.reindex();

        own.insert(st.id.my_ipv4);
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
        st.log(line);
    }
    if (!initiations.empty()) {
        std::optional<RelayLink> link = st.relay.link_copy();
        for (const Encapsulated& e : initiations)
            send_to_peer(*st.socket, link, &st.relay, *st.socket, e.public_key, std::nullopt,
                         e.candidates, e.datagram, e.relay_ok);
    }

    // Route tools run without the table lock so the packet threads never wait on them.
    Instant t0 = std::chrono::steady_clock::now();
    size_t changed = 0;
    for (uint32_t a : old4) changed += !new4.contains(a);
    for (uint32_t a : new4) changed += !routed4.contains(a);
    for (const auto& a : old6) changed += !new6.contains(a);
    for (const auto& a : new6) changed += !old6.contains(a);

    // One batch for the whole change: a list of a thousand peers must not cost a
    // thousand route tool runs.
    VpnRouter::PeerRouteChange change;
    for (uint32_t a : old4)
        if (!new4.contains(a) && !own.contains(a)) change.remove4.push_back(a);
    for (const auto& a : old6)
        if (!new6.contains(a)) change.remove6.push_back(to_in6(a));
    for (uint32_t a : new4)
        if (!routed4.contains(a)) change.add4.push_back(a);
    for (const auto& a : new6)
        if (!old6.contains(a)) change.add6.push_back(to_in6(a));
    change.own_ipv4 = st.id.my_ipv4;
    change.own_ipv6 = to_in6(st.id.my_ipv6);
    for (const auto& failure : st.router->apply_peer_routes(change))
        st.log("data_plane: " + failure);
    if (changed) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        st.log("data_plane: " + std::to_string(changed) + " peer route(s) synced in " +
               std::to_string(ms) + "ms");
    }
}

void DataPlane::network_changed() {
    DataPlaneState& st = *state_;
    st.log("data_plane: network changed — re-racing peers + forcing STUN/NAT refresh");
    std::optional<RelayLink> link = st.relay.link_copy();
    Instant now = st.now();
    // The initiations are made with the table locked and sent once it is released: a
    // thousand peers' sends must not keep the packet threads waiting for the table.
    struct Send {
        Key32 public_key;
        std::vector<SockAddr> candidates;
        std::vector<uint8_t> initiation;
        bool relay_ok = false;
    };
    std::vector<Send> sends;
    // Peers without an initiation made ahead get one before the table is locked for the
    // re-race: their key agreements would otherwise be most of the hold.
    std::vector<std::pair<uint32_t, std::shared_ptr<const noise::StaticPair>>> unprepared;
    {
        std::lock_guard g(st.peers.mu);
        for (auto& [vid, peer] : st.peers.table)
            if (peer.wg->tunnel().prepared_count() == 0)
                unprepared.emplace_back(vid, peer.wg->statics());
    }
    std::vector<std::pair<uint32_t, std::unique_ptr<noise::PreparedInitiation>>> made;
    made.reserve(unprepared.size());
    for (auto& [vid, statics] : unprepared)
        made.emplace_back(vid, noise::prepare_initiation(std::move(statics)));
    {
        std::lock_guard g(st.peers.mu);
        for (auto& [vid, prepared] : made) {
            auto it = st.peers.table.find(vid);
            // A peer replaced meanwhile refuses one made for other keys.
            if (it != st.peers.table.end() && prepared)
                it->second.wg->tunnel().offer_prepared(std::move(prepared));
        }
        sends.reserve(st.peers.table.size());
        for (auto& [vid, peer] : st.peers.table) {
            peer.confirmed_endpoint.reset();
            peer.punched.reset();
            peer.punch_attempts = 0;
            peer.last_punch.reset();
            SessionOutput out = peer.wg->initiate_handshake();
            if (out.kind != SessionOutput::Kind::ToNetwork || out.bytes.empty()) continue;
            count_sent(peer, out.bytes);
            peer.last_initiation = now;
            peer.arm_resend(out.bytes, now);
            sends.push_back(
                Send{peer.public_key, peer.endpoints, std::move(out.bytes), peer.relay_ok(now)});
        }
    }
    for (const Send& s : sends)
        send_to_peer(*st.socket, link, &st.relay, *st.socket, s.public_key, std::nullopt,
                     s.candidates, s.initiation, s.relay_ok);
    st.force_refresh.store(true);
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
