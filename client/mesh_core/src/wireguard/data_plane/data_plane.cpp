// The data plane's life. Start, in this order:
//   1. bind the UDP socket (a busy port fails here, before anything else exists);
//   2. socket buffers, one STUN query for the public address, batching, receive limit;
//   3. the shared state (identity, socket, adapter, router, log, the lock groups);
//   4. the threads: "wg-crypto-N", "wg-tx", "wg-relay-local", "wg-rx-write", "wg-rx",
//      "wg-maint".
// Stop mirrors it in reverse: raise the stop signal, take down the exit routes; wake
// every thread (adapter woken, socket closed, relay channel, crypto workers,
// their batches and the adapter writer closed); join them all, with a bound; the
// socket's port is free before stop returns; last, the exit gateway's NAT stops, its
// threads joined and its namespace removed.
#include "vq/mesh/data_plane.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "ice/stun.h"
#include "vq/common/overlay.h"
#include "vq/mesh/keys.h"
#include "wireguard/data_plane/adapter_writer.h"
#include "wireguard/data_plane/maintenance.h"
#include "wireguard/data_plane/outbound.h"
#include "wireguard/data_plane/receive.h"
#include "wireguard/data_plane/rx_open.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/udp_batch.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

namespace {

// How long stop waits for the threads it woke; each ends within one of its waits.
constexpr auto kStopJoinLimit = std::chrono::seconds(2);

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
    {
        // Before any thread starts; locked all the same, as every use of the group is.
        vq::MutexLock g(st->stun.mu);
        st->stun.reflexive = reflexive;
    }
    std::unique_ptr<DataPlane> dp(new DataPlane(st));
    dp->options_ = std::move(options);

    st->log(std::string("data_plane: udp batch — gso ") + (gso ? "on" : "off") + " / gro " +
            (gro ? "on" : "off") + " (§6az)");
    st->log("data_plane: tun offload — " + st->tun->offload_text());

    // A thread that cannot start fails the start; dropping `dp` stops the ones that did.
    if (auto r = dp->start_threads(); !r) return std::unexpected(r.error());

    std::optional<SockAddr> refl;
    {
        vq::MutexLock g(st->stun.mu);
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
        vq::MutexLock g(st->relay.mu);
        st->relay.forwarding.set_local(st->id.public_key, std::move(local_tx));
        st->relay.forwarding.set_static_key(st->id.private_key, st->now());
    }

    size_t workers = 0;
    if (options_.crypto_threads) {
        workers = std::min(*options_.crypto_threads, kMaxCryptoThreads);
    } else {
        const char* setting = std::getenv("CORVANE_CRYPTO_THREADS");
        auto crypto = crypto_threads_from(setting, std::thread::hardware_concurrency());
        if (!crypto)
            st->log(std::string("data_plane: CORVANE_CRYPTO_THREADS=\"") + setting +
                    "\" is not a number; no crypto threads");
        workers = crypto.value_or(0);
    }
    st->log("data_plane: crypto threads " + std::to_string(workers));
    // Batches enough that the reading thread finds a free one while every worker seals
    // one and as many more wait for their turn to leave.
    const size_t depth = 2 * workers + 2;
    writer_ = std::make_shared<AdapterWriter>(st->tun);
    if (workers) {
        workers_ = std::make_shared<CryptoWorkers>();
        pipeline_ = std::make_shared<TxPipeline>(st, workers_, depth);
        rx_pool_ = std::make_shared<RxOpenPool>(st, std::make_shared<WgInbound>(st), writer_,
                                                workers_, depth);
        pipeline_->take_all(options_.crypto_takes_all);
        rx_pool_->take_all(options_.crypto_takes_all);
    }
    for (size_t i = 0; i < workers; ++i) {
        // The batches a worker may be in the middle of live as long as it does.
        auto work = [w = workers_, tx = pipeline_, rx = rx_pool_] {
            w->run();
            (void)tx;
            (void)rx;
        };
        if (auto r = st->start_thread("wg-crypto-" + std::to_string(i + 1), std::move(work)); !r)
            return r;
    }
    auto tx = [st, pipeline = pipeline_] { run_outbound(*st, pipeline.get()); };
    if (auto r = st->start_thread("wg-tx", std::move(tx)); !r) return r;

    auto relay_local = [st, frames = std::move(local_rx)]() mutable {
        run_relay_local(*st, frames);
    };
    if (auto r = st->start_thread("wg-relay-local", std::move(relay_local)); !r) return r;

    auto write = [writer = writer_] { writer->run(); };
    if (auto r = st->start_thread("wg-rx-write", std::move(write)); !r) return r;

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
        vq::MutexLock g(st.vpn.mu);
        end_vpn_consume(*st.router, st.vpn.state);
        if (st.vpn.state.gateway_on) st.router->disable_exit_gateway();
    }
    // Closing the socket here rather than with its last holder frees the port at once,
    // so an immediate restart binds it again.
    st.tun->wake();
    st.socket->close();
    std::shared_ptr<RelayTlsServer> tls_server;
    {
        vq::MutexLock g(st.relay.mu);
        st.relay.forwarding.close_local();
        tls_server = std::move(st.relay.tls);
    }
    // Its threads hold the state; stopping it lets them go.
    tls_server.reset();
    if (workers_) workers_->close();
    if (pipeline_) pipeline_->close();
    if (rx_pool_) rx_pool_->close();
    if (writer_) writer_->close();
    for (const auto& name : st.threads.join_all(kStopJoinLimit))
        st.log("data_plane: thread '" + name + "' did not end within " +
               std::to_string(kStopJoinLimit.count()) + "s of stop");
    {
        // One the maintenance thread started while stopping.
        vq::MutexLock g(st.relay.mu);
        tls_server = std::move(st.relay.tls);
    }
    tls_server.reset();
    // The exit role's NAT goes last, with its threads and its namespace; nothing hands
    // it packets any more.
    st.exit.take_nat().reset();
}

void DataPlane::set_relay_candidates(std::vector<RelayCandidate> candidates) {
    vq::MutexLock g(state_->relay.mu);
    state_->relay.candidates = std::move(candidates);
}

bool DataPlane::set_relay_allowlist(RelayAllowlist list) {
    vq::MutexLock g(state_->relay.mu);
    return state_->relay.forwarding.set_allowlist(std::move(list));
}

std::vector<PeerLiveness> DataPlane::peer_liveness() const {
    Instant now = state_->now();
    std::vector<PeerLiveness> out;
    vq::MutexLock g(state_->peers.mu);
    out.reserve(state_->peers.table.size());
    for (const auto& [vid, peer] : state_->peers.table) out.push_back(liveness_of(peer, now));
    return out;
}

std::optional<SockAddr> DataPlane::reflexive_address() const {
    vq::MutexLock g(state_->stun.mu);
    return state_->stun.reflexive;
}

std::optional<uint16_t> DataPlane::pmp_external_port() const {
    vq::MutexLock g(state_->ports.mu);
    return state_->ports.pmp_external_port;
}

uint8_t DataPlane::reachability_grade() const {
    // 1: reachable from outside through a router mapping, with an allowlist of devices
    // to relay for. One lock at a time.
    {
        vq::MutexLock g(state_->relay.mu);
        if (!state_->relay.forwarding.allowlist()) return 0;
    }
    vq::MutexLock g(state_->ports.mu);
    return state_->ports.pmp_external_port ? 1 : 0;
}

VpnState DataPlane::vpn_snapshot() const {
    vq::MutexLock g(state_->vpn.mu);
    return state_->vpn.state;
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
        vq::MutexLock g(st.peers.mu);
        for (auto& [vid, peer] : st.peers.table)
            if (peer.wg->tunnel().prepared_count() == 0)
                unprepared.emplace_back(vid, peer.wg->statics());
    }
    std::vector<std::pair<uint32_t, std::unique_ptr<noise::PreparedInitiation>>> made;
    made.reserve(unprepared.size());
    for (auto& [vid, statics] : unprepared)
        made.emplace_back(vid, noise::prepare_initiation(std::move(statics)));
    {
        vq::MutexLock g(st.peers.mu);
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
