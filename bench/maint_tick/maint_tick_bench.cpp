// What a peer costs as the mesh grows to a thousand of them:
//   1. a whole peer list applied (set_peers): the first list, the same list again (the
//      app sends it every 10 s) and a list of others, with the memory a peer takes;
//   2. the maintenance tick, which walks every peer every 250 ms while the packet
//      threads wait for the table: mean, p99 and worst per number of peers, and how
//      long of it the table is held;
//   3. the packet paths' lookups, per datagram or packet, with 10 and 1,000 peers: a
//      datagram's session on the way in (a data message, and one naming no session),
//      a relayed message's peer, and a packet's peer on the way out.
// With 1,000 peers, also a network change: how long "network_changed" keeps the
// packet threads from the table, and ticks whose forced address refresh meets a home
// router that stopped (its ports closed) and one that went silent (nothing answers),
// with the heap allocations of a tick per peer.
//
// Every send goes to sink sockets on loopback that nobody reads. Time is injected
// wherever the code under test reads a clock. As root the bench runs in a network
// namespace of its own, whose loopback plays the home router.
#include <fcntl.h>
#include <malloc.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "fake_vpn_router.h"
#include "netns.h"
#include "packets.h"
#include "vq/common/hex.h"
#include "vq/common/mutex.h"
#include "vq/common/overlay.h"
#include "vq/common/thread.h"
#include "vq/mesh/data_plane.h"
#include "vq/mesh/keys.h"
#include "vq/mesh/utun.h"
#include "wireguard/data_plane/maintenance.h"
#include "wireguard/data_plane/outbound.h"
#include "wireguard/data_plane/receive.h"
#include "wireguard/data_plane/wg_inbound.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/wg_session.h"

using namespace vq;
using namespace vq::wg;

namespace {

// Heap allocations of the whole process, counted.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Out of line, so that the compiler does not pair a free() seen through inlining with
// the allocation of a `new` it cannot see is ours.
[[gnu::noinline]] void release(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, size_t) noexcept {
    release(p);
}

namespace {

using Steady = std::chrono::steady_clock;

constexpr uint32_t kOwnVid = 1;
constexpr double kTickBudgetUs = 250000.0;

Key32 random_key() {
    Key32 k;
    randombytes_buf(k.data(), k.size());
    return k;
}

double us_since(Steady::time_point t0) {
    return std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
}

// Resident memory and heap in use, in bytes.
struct Memory {
    size_t rss = 0;
    size_t heap = 0;
};
Memory memory_now() {
    ::malloc_trim(0);
    Memory m;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) m.rss = std::stoull(line.substr(6)) * 1024;
    }
    m.heap = mallinfo2().uordblks;
    return m;
}

struct Sinks {
    std::vector<SharedUdpSocket> sockets;
    std::vector<SockAddr> addrs;
    explicit Sinks(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            sockets.push_back(*UdpSocket::bind_v4(0));  // never read: datagrams queue or drop
            addrs.push_back(SockAddr::v4(0x7F000001, sockets.back()->local_addr()->port()));
        }
    }
};

// An adapter whose writes go nowhere: the packet paths' writes cost one system call.
std::shared_ptr<platform::UtunTunnel> null_adapter() {
    return *platform::UtunTunnel::adopt(::open("/dev/null", O_WRONLY | O_CLOEXEC), "null0");
}

std::shared_ptr<DataPlaneState> bare_state(
    const SharedUdpSocket& socket, std::shared_ptr<FakeClock> clock,
    std::shared_ptr<platform::FakeVpnRouter> router = nullptr) {
    DataPlaneState::Setup setup;
    setup.identity.private_key = random_key();
    setup.identity.public_key = public_key_from_private(setup.identity.private_key);
    setup.identity.my_ipv4 = vq::overlay_ipv4(kOwnVid);
    setup.socket = socket;
    setup.clock = std::move(clock);
    setup.tun = null_adapter();
    setup.router = router ? std::move(router) : std::make_shared<platform::FakeVpnRouter>();
    return std::make_shared<DataPlaneState>(std::move(setup));
}

// Peer `vid` of `their_private`'s key with its overlay addresses and a fresh session, as
// set_peers makes it. With the table locked.
PeerSession new_peer(DataPlaneState& st, uint32_t vid, const Key32& their_private,
                     const std::shared_ptr<FakeClock>& clock) VQ_REQUIRES(st.peers.mu) {
    PeerSession p;
    p.vid = vid;
    p.public_key = public_key_from_private(their_private);
    p.routes = {PeerRoute{std::nullopt, vq::overlay_ipv4(vid), vq::overlay_ipv6_bytes(vid)}};
    p.wg = std::make_unique<WgSession>(noise::make_static_pair(st.local_keys, p.public_key),
                                       st.peers.take_index(), clock);
    // As set_peers leaves a new peer: its next initiation half made.
    p.wg->tunnel().offer_prepared(noise::prepare_initiation(p.wg->statics()));
    return p;
}

// ---------------------------------------------------------------------------------
// 1. set_peers on a running data plane.

std::vector<PeerConfig> peer_list(size_t n, uint32_t first_vid, const Sinks& sinks) {
    std::vector<PeerConfig> list;
    for (size_t i = 0; i < n; ++i) {
        PeerConfig p;
        p.virtual_id = first_vid + static_cast<uint32_t>(i);
        p.wg_public_key = vq::to_hex(public_key_from_private(random_key()));
        for (const auto& a : sinks.addrs) p.endpoints.push_back(a.to_string());
        p.live = i % 4 == 3;
        list.push_back(std::move(p));
    }
    return list;
}

// The longest a packet thread would have waited for the peer table while `work` ran:
// another thread takes the lock over and over and times each wait.
double longest_table_wait_us(vq::Mutex& table, const std::function<void()>& work) {
    std::atomic<bool> done{false};
    double longest = 0;
    auto watcher = vq::start_thread(
        "table-watch",
        [&] {
            while (!done) {
                auto t0 = Steady::now();
                { vq::MutexLock g(table); }
                longest = std::max(longest, us_since(t0));
                std::this_thread::yield();
            }
        },
        [](const std::string&) {});
    work();
    done = true;
    if (watcher) watcher->join();
    return longest;
}

void bench_set_peers(size_t n, const Sinks& sinks) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return;
    auto router = std::make_shared<platform::FakeVpnRouter>();
    DataPlaneOptions options;
    auto clock = std::make_shared<FakeClock>();
    options.clock = clock;
    options.stun_servers = {"127.0.0.1:" + std::to_string(sinks.addrs[0].port())};
    options.stun_timeout = std::chrono::milliseconds(20);
    auto dp = DataPlane::start(
        *platform::UtunTunnel::adopt(sv[0], "bench0"), 0, random_key(), vq::overlay_ipv4(kOwnVid),
        vq::overlay_ipv6_bytes(kOwnVid), router, [](const std::string&) {}, options);
    if (!dp) {
        std::printf("set_peers: the data plane did not start: %s\n", dp.error().text.c_str());
        return;
    }
    auto first = peer_list(n, 1000, sinks);
    auto others = peer_list(n, 1000 + static_cast<uint32_t>(n), sinks);

    Memory before = memory_now();
    auto t0 = Steady::now();
    double first_us = 0;
    double first_wait_us = longest_table_wait_us((*dp)->state()->peers.mu, [&] {
        (*dp)->set_peers(first, kOwnVid);
        first_us = us_since(t0);
    });
    router->clear_calls();  // the recording router's own memory is not the data plane's
    Memory after = memory_now();

    std::vector<double> again;
    for (int i = 0; i < 5; ++i) {
        t0 = Steady::now();
        (*dp)->set_peers(first, kOwnVid);
        again.push_back(us_since(t0));
    }
    std::sort(again.begin(), again.end());
    t0 = Steady::now();
    double replace_us = 0;
    double replace_wait_us = longest_table_wait_us((*dp)->state()->peers.mu, [&] {
        (*dp)->set_peers(others, kOwnVid);
        replace_us = us_since(t0);
    });

    std::printf(
        "set_peers with %zu peers of %zu endpoints (running data plane, recording router)\n", n,
        sinks.addrs.size());
    std::printf(
        "  first list %9.1f ms   same list again (median of 5) %7.2f ms   %zu others %9.1f ms\n",
        first_us / 1000, again[again.size() / 2] / 1000, n, replace_us / 1000);
    std::printf("  longest wait for the peer table meanwhile: first list %.1f ms, others %.1f ms\n",
                first_wait_us / 1000, replace_wait_us / 1000);
    // Every peer re-raced at once, each to all of its endpoints (past the 5 s in which
    // an unanswered initiation is not repeated).
    clock->advance(std::chrono::seconds(6));
    t0 = Steady::now();
    double change_us = 0;
    double change_wait_us = longest_table_wait_us((*dp)->state()->peers.mu, [&] {
        (*dp)->network_changed();
        change_us = us_since(t0);
    });
    std::printf(
        "  network change with %zu peers %9.1f ms, longest wait for the peer table %.1f ms\n", n,
        change_us / 1000, change_wait_us / 1000);
    std::printf("  memory per peer: resident %.1f KiB, heap in use %.1f KiB\n",
                (static_cast<double>(after.rss) - before.rss) / n / 1024,
                (static_cast<double>(after.heap) - before.heap) / n / 1024);
    (*dp)->stop();
    ::close(sv[1]);
}

// ---------------------------------------------------------------------------------
// 2. The maintenance tick.
//
// Peers: half with an established session and a confirmed endpoint (traffic keeps
// arriving), a quarter unconfirmed with two candidates (periodic initiations, resends,
// rebuilds), a quarter reached only over the relay. 400 ticks cover 100 s of the loop.

struct TickResult {
    double mean_us = 0, p99_us = 0, max_us = 0;
    double held_p99_us = 0, held_max_us = 0;  // the peer table, by the per-peer upkeep
    double initiations_per_s = 0;             // handshake initiations sent, all peers together
    double allocations_per_peer = 0;          // heap allocations of a tick, per peer
    double stopped_router_us = 0, silent_router_us = 0;  // the ticks of the network changes
};

// With `router`: the home router is this namespace's loopback. A network change forces
// the address refresh at tick 100, when the router has stopped (nothing listens on its
// NAT-PMP and search ports), and at tick 300, when it is silent (a socket that nobody
// reads holds each of them).
constexpr int kStoppedRouterTick = 100;
constexpr int kSilentRouterTick = 300;

TickResult bench_tick(size_t peers, const SharedUdpSocket& main_socket, const SockAddr& sink,
                      bool router = false) {
    auto clock = std::make_shared<FakeClock>();
    auto home = std::make_shared<platform::FakeVpnRouter>();
    home->set_exit_capability(router);
    home->set_gateway(router ? std::optional<uint32_t>(0x7F000001) : std::nullopt);
    auto st = bare_state(main_socket, clock, home);
    std::vector<SharedUdpSocket> silent;
    {
        vq::MutexLock g(st->relay.mu);
        st->relay.link = RelayLink::over_udp(sink);
    }
    auto no_threads = [](const std::string&, std::function<void()>) -> vq::Result<void> {
        return {};
    };

    std::vector<uint32_t> established;
    {
        vq::MutexLock g(st->peers.mu);
        for (size_t i = 0; i < peers; ++i) {
            uint32_t vid = 1000 + static_cast<uint32_t>(i);
            Key32 their_private = random_key();
            PeerSession p = new_peer(*st, vid, their_private, clock);
            p.last_initiation = p.session_built = clock->now();
            switch (i % 4) {
                case 0:
                case 1: {
                    // A real handshake, so the timers send real keepalives.
                    WgSession theirs(their_private, st->id.public_key, vid + 100000, clock);
                    auto init = p.wg->initiate_handshake();
                    auto resp = theirs.handle_incoming(std::optional<SockAddr>(sink), init.bytes);
                    p.wg->handle_incoming(std::optional<SockAddr>(sink), resp.bytes);
                    p.endpoints = {sink};
                    p.confirmed_endpoint = sink;
                    p.last_rx = p.last_direct_rx = clock->now();
                    established.push_back(vid);
                    break;
                }
                case 2:
                    p.endpoints = {sink, sink.with_port(sink.port() + 1)};
                    break;
                default:
                    p.live = true;
                    p.via_relay = p.relay_carried = true;
                    p.last_rx = p.last_relay_rx = clock->now();
            }
            st->peers.table.emplace(vid, std::move(p));
        }
    }

    TickResult result;
    std::vector<double> us, held;
    uint64_t allocations = 0;
    size_t counted = 0;
    {
        MaintLoop loop(st, no_threads);
        for (int t = 0; t < 400; ++t) {
            clock->advance(kMaintTick);
            {
                vq::MutexLock g(st->peers.mu);
                for (uint32_t vid : established) st->peers.table.at(vid).last_rx = clock->now();
            }
            bool change = router && (t == kStoppedRouterTick || t == kSilentRouterTick);
            if (router && t == kSilentRouterTick) {
                for (uint16_t port : {5351, 1900}) {
                    if (auto s = UdpSocket::bind_v4(port)) silent.push_back(std::move(*s));
                }
            }
            if (change) st->force_refresh.store(true);
            uint64_t a0 = g_allocations.load();
            auto t0 = Steady::now();
            TickReport report = loop.tick(clock->now());
            double tick_us = us_since(t0);
            us.push_back(tick_us);
            held.push_back(std::chrono::duration<double, std::micro>(report.table_held).count());
            if (router && t == kStoppedRouterTick) result.stopped_router_us = tick_us;
            if (router && t == kSilentRouterTick) result.silent_router_us = tick_us;
            if (!report.nat_refresh) {
                allocations += g_allocations.load() - a0;
                ++counted;
            }
        }
    }  // a router request still out is waited for here, outside the figures
    uint64_t initiations = 0;
    {
        vq::MutexLock g(st->peers.mu);
        for (const auto& [vid, p] : st->peers.table) initiations += p.traffic.tx_hs_init;
    }
    std::sort(us.begin(), us.end());
    std::sort(held.begin(), held.end());
    double sum = 0;
    for (double v : us) sum += v;
    double seconds = std::chrono::duration<double>(kMaintTick * us.size()).count();
    result.mean_us = sum / us.size();
    result.p99_us = us[us.size() * 99 / 100];
    result.max_us = us.back();
    result.held_p99_us = held[held.size() * 99 / 100];
    result.held_max_us = held.back();
    result.initiations_per_s = initiations / seconds;
    result.allocations_per_peer =
        counted ? static_cast<double>(allocations) / static_cast<double>(counted * peers) : 0;
    return result;
}

// Microseconds one handshake initiation takes, made in place, and finished from one
// made ahead of time (what the tick does under the table lock), and the making ahead.
struct InitiationCost {
    double in_place_us = 0, prepared_us = 0, ahead_us = 0;
};
InitiationCost initiation_cost() {
    auto clock = std::make_shared<FakeClock>();
    auto local = noise::share_identity(random_key());
    std::vector<std::unique_ptr<WgSession>> sessions;
    for (uint32_t i = 1; i <= 200; ++i) {
        auto statics = noise::make_static_pair(local, public_key_from_private(random_key()));
        sessions.push_back(std::make_unique<WgSession>(statics, i, clock));
    }
    InitiationCost c;
    auto t0 = Steady::now();
    for (auto& s : sessions) (void)s->initiate_handshake();
    c.in_place_us = us_since(t0) / sessions.size();
    clock->advance(std::chrono::seconds(6));  // past the retry time of those
    t0 = Steady::now();
    for (auto& s : sessions) s->tunnel().offer_prepared(noise::prepare_initiation(s->statics()));
    c.ahead_us = us_since(t0) / sessions.size();
    t0 = Steady::now();
    for (auto& s : sessions) (void)s->initiate_handshake();
    c.prepared_us = us_since(t0) / sessions.size();
    return c;
}

// ---------------------------------------------------------------------------------
// 3. The lookups of the packet paths.

struct LookupRig {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<DataPlaneState> st;
    // Datagrams of the senders, data messages in counter order, taken round robin.
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<Key32> sender_keys;
    std::vector<uint32_t> sender_vids;
};

// `peers` established sessions; `senders` of them, spread over the table, each seal
// `per_sender` data messages of a 100-byte UDP packet toward this device.
LookupRig lookup_rig(size_t peers, size_t senders, size_t per_sender,
                     const SharedUdpSocket& socket) {
    LookupRig r;
    r.st = bare_state(socket, r.clock);
    SockAddr from = SockAddr::v4(0x7F000001, 9);
    std::vector<std::unique_ptr<WgSession>> theirs;
    size_t step = std::max<size_t>(peers / senders, 1);
    vq::MutexLock g(r.st->peers.mu);
    for (size_t i = 0; i < peers; ++i) {
        uint32_t vid = 1000 + static_cast<uint32_t>(i);
        Key32 their_private = random_key();
        PeerSession p = new_peer(*r.st, vid, their_private, r.clock);
        p.endpoints = {from};
        if (i % step == 0 && theirs.size() < senders) {
            // They initiate, so their side can send data at once.
            auto t = std::make_unique<WgSession>(their_private, r.st->id.public_key,
                                                 0x40000 + static_cast<uint32_t>(i), r.clock);
            auto init = t->initiate_handshake();
            auto resp = p.wg->handle_incoming(std::optional<SockAddr>(from), init.bytes);
            t->handle_incoming(std::optional<SockAddr>(from), resp.bytes);
            r.sender_keys.push_back(p.public_key);
            r.sender_vids.push_back(vid);
            theirs.push_back(std::move(t));
        }
        r.st->peers.table.emplace(vid, std::move(p));
    }
    std::vector<uint8_t> payload(100 - 28, 0x5a);
    std::vector<uint8_t> udp = vq::test::udp_header(9000, 8 + payload.size());
    udp.insert(udp.end(), payload.begin(), payload.end());
    for (size_t k = 0; k < per_sender; ++k) {
        for (size_t s = 0; s < theirs.size(); ++s) {
            auto packet = vq::test::ipv4_packet(vq::overlay_ipv4(r.sender_vids[s]),
                                                r.st->id.my_ipv4, vq::test::kUdp, udp);
            r.datagrams.push_back(theirs[s]->encapsulate(packet).bytes);
        }
    }
    return r;
}

// Nanoseconds per datagram handed to the direct receive path one by one.
double inbound_ns(LookupRig& r, const std::vector<std::vector<uint8_t>>& datagrams) {
    WgInbound inbound(r.st);
    SockAddr from = SockAddr::v4(0x7F000001, 9);
    uint64_t rx = 0;
    auto t0 = Steady::now();
    for (const auto& d : datagrams) inbound.handle(d, from, r.st->socket, false, rx);
    return us_since(t0) * 1000 / datagrams.size();
}

// Nanoseconds per relayed message (the peer is named by its key) taken from the link.
double relayed_ns(LookupRig& r) {
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < r.datagrams.size(); ++i) {
        const Key32& key = r.sender_keys[i % r.sender_keys.size()];
        frames.push_back(relay::recv_frame(relay::Key(key), r.datagrams[i]));
    }
    auto reply = [](std::span<const uint8_t>) {};
    auto t0 = Steady::now();
    for (const auto& f : frames) (void)process_relay_recv(*r.st, f, false, reply, r.clock->now());
    return us_since(t0) * 1000 / frames.size();
}

// Nanoseconds per packet from the adapter: its peer found, sealed, its path copied.
double outbound_ns(LookupRig& r, size_t packets) {
    std::vector<std::vector<uint8_t>> in;
    std::vector<uint8_t> udp = vq::test::udp_header(9000, 100 - 20);
    udp.resize(100 - 20, 0x5a);
    for (size_t i = 0; i < r.sender_vids.size(); ++i)
        in.push_back(vq::test::ipv4_packet(r.st->id.my_ipv4, vq::overlay_ipv4(r.sender_vids[i]),
                                           vq::test::kUdp, udp));
    size_t sealed = 0;
    auto t0 = Steady::now();
    for (size_t i = 0; i < packets; ++i)
        sealed += route_and_encapsulate(*r.st, in[i % in.size()], r.clock->now()).has_value();
    double ns = us_since(t0) * 1000 / packets;
    return sealed == packets ? ns : -1;
}

void bench_lookups(const SharedUdpSocket& socket) {
    constexpr size_t kSenders = 10;
    constexpr size_t kPerSender = 20000;
    std::printf("per-datagram cost of the packet paths (ns), %zu senders spread over the table\n",
                kSenders);
    std::printf("%6s %16s %16s %16s %16s\n", "peers", "inbound data", "unknown index",
                "relayed data", "outbound packet");
    for (size_t peers : {10, 1000}) {
        LookupRig in = lookup_rig(peers, kSenders, kPerSender, socket);
        double data = inbound_ns(in, in.datagrams);

        // Data messages naming a session nobody has: only the lookup, then dropped.
        std::vector<std::vector<uint8_t>> strays = in.datagrams;
        for (auto& d : strays) d[4] ^= 0xA5;  // the receiver index's first byte
        double stray = inbound_ns(in, strays);

        LookupRig relayed = lookup_rig(peers, kSenders, kPerSender, socket);
        double relay = relayed_ns(relayed);

        LookupRig out = lookup_rig(peers, kSenders, 1, socket);
        // The first packet of each sender's session confirms it on their side; ours can
        // seal at once (it answered their initiation and took their first data message).
        (void)inbound_ns(out, out.datagrams);
        double tx = outbound_ns(out, kSenders * kPerSender);
        std::printf("%6zu %16.0f %16.0f %16.0f %16.0f\n", peers, data, stray, relay, tx);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // One part alone when named ("set_peers", "tick", "lookups"), for profiling.
    std::string only = argc > 1 ? argv[1] : "";
    auto runs = [&](const char* part) { return only.empty() || only == part; };
    if (sodium_init() < 0) return 1;
    // The home router of the network changes is this namespace's loopback: as root, a
    // namespace of the bench's own, so that nothing it asks reaches a real network.
    bool router = vq::test::have_netns_privilege() && vq::test::enter_private_netns();
    auto main_socket = *UdpSocket::bind_v4(0);
    Sinks sinks(4);
    SockAddr sink = sinks.addrs[0];
    std::printf("(this machine is shared with other work: figures swing from run to run)\n\n");

    if (runs("set_peers")) {
        bench_set_peers(1000, sinks);
        std::printf("\n");
    }

    if (runs("tick")) {
        InitiationCost c = initiation_cost();
        std::printf(
            "maintenance tick, 400 ticks (100 s of loop time) per row; period 250 ms;\n"
            "half the peers unconfirmed or relay-only; at most %u handshakes per tick;\n"
            "one initiation %.0f us made in place, %.1f us from one made ahead of time\n"
            "(under the table lock), %.0f us to make one ahead (after the lock)\n",
            kHandshakesPerTick, c.in_place_us, c.prepared_us, c.ahead_us);
        std::printf("%6s %10s %10s %10s %11s %14s %14s %10s\n", "peers", "mean us", "p99 us",
                    "max us", "max/period", "table p99 us", "table max us", "inits/s");
        std::vector<double> allocations;
        for (size_t n : {10, 100, 200, 400, 1000}) {
            TickResult r = bench_tick(n, main_socket, sink);
            allocations.push_back(r.allocations_per_peer);
            std::printf("%6zu %10.1f %10.1f %10.1f %10.2f%% %14.1f %14.1f %10.1f\n", n, r.mean_us,
                        r.p99_us, r.max_us, 100.0 * r.max_us / kTickBudgetUs, r.held_p99_us,
                        r.held_max_us, r.initiations_per_s);
        }
        std::printf("heap allocations per peer per tick (ticks without a refresh):");
        for (double a : allocations) std::printf(" %.2f", a);
        std::printf("\n");
        if (router) {
            TickResult r = bench_tick(1000, main_socket, sink, true);
            std::printf(
                "1000 peers with network changes (tick %d: home router stopped, tick %d: silent)\n"
                "  mean %.1f us, p99 %.1f us, max %.1f us; table p99 %.1f us, max %.1f us\n"
                "  the change's tick: stopped router %.1f ms, silent router %.1f ms\n",
                kStoppedRouterTick, kSilentRouterTick, r.mean_us, r.p99_us, r.max_us, r.held_p99_us,
                r.held_max_us, r.stopped_router_us / 1000, r.silent_router_us / 1000);
        } else {
            std::printf("(not root: the network changes against a home router are left out)\n");
        }
        std::printf("\n");
    }
    if (runs("lookups")) bench_lookups(main_socket);
    return 0;
}
