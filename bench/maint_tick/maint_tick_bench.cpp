// How long one maintenance tick holds the peer table, per number of peers. The tick
// runs every 250 ms and the packet threads wait for the table while it runs, so the
// figure that matters is the tick time against that 250 ms period.
//
// Peers: half with an established session and a confirmed endpoint (traffic keeps
// arriving), a quarter unconfirmed with two candidates (periodic initiations, resends,
// rebuilds), a quarter reached only over the relay. Every send goes to a sink socket on
// loopback. Time is injected: 400 ticks cover 100 s of the loop's life.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "vq/mesh/keys.h"
#include "vq/mesh/utun.h"
#include "wireguard/data_plane/maintenance.h"
#include "wireguard/wg_session.h"

using namespace vq;
using namespace vq::wg;

namespace {

Key32 random_key() {
    Key32 k;
    randombytes_buf(k.data(), k.size());
    return k;
}

struct Result_ {
    size_t peers;
    double mean_us;
    double p99_us;
    double max_us;
};

Result_ run(size_t peers, const SharedUdpSocket& main_socket, const SockAddr& sink) {
    auto clock = std::make_shared<FakeClock>();
    DataPlaneState::Setup setup;
    setup.identity.private_key = random_key();
    setup.identity.public_key = public_key_from_private(setup.identity.private_key);
    setup.socket = main_socket;
    setup.clock = clock;
    auto st = std::make_shared<DataPlaneState>(std::move(setup));
    st->relay.link = RelayLink{RelayLink::Kind::Udp, sink, nullptr};
    auto no_threads = [](const std::string&, std::function<void()>) -> vq::Result<void> {
        return {};
    };

    std::vector<uint32_t> established;
    for (size_t i = 0; i < peers; ++i) {
        uint32_t vid = 1000 + static_cast<uint32_t>(i);
        Key32 their_private = random_key();
        PeerSession p;
        p.vid = vid;
        p.public_key = public_key_from_private(their_private);
        p.wg = std::make_unique<WgSession>(st->id.private_key, p.public_key, vid, clock);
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
                p.via_relay = true;
                p.last_rx = p.last_relay_rx = clock->now();
        }
        st->peers.table.emplace(vid, std::move(p));
    }

    MaintLoop loop(st, no_threads);
    std::vector<double> us;
    for (int t = 0; t < 400; ++t) {
        clock->advance(kMaintTick);
        {
            std::lock_guard g(st->peers.mu);
            for (uint32_t vid : established) st->peers.table.at(vid).last_rx = clock->now();
        }
        auto t0 = std::chrono::steady_clock::now();
        loop.tick(clock->now());
        auto dt = std::chrono::steady_clock::now() - t0;
        us.push_back(std::chrono::duration<double, std::micro>(dt).count());
    }
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    return {peers, sum / us.size(), us[us.size() * 99 / 100], us.back()};
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    auto main_socket = *UdpSocket::bind_v4(0);
    auto sink_socket = *UdpSocket::bind_v4(0);  // never read: datagrams just queue or drop
    SockAddr sink = SockAddr::v4(0x7F000001, sink_socket->local_addr()->port());
    std::printf("maintenance tick, 400 ticks (100 s of loop time) per row; budget 250 ms\n");
    std::printf("%6s %12s %12s %12s %14s\n", "peers", "mean us", "p99 us", "max us", "max/budget");
    for (size_t n : {10, 50, 100, 200, 400}) {
        Result_ r = run(n, main_socket, sink);
        std::printf("%6zu %12.1f %12.1f %12.1f %13.4f%%\n", r.peers, r.mean_us, r.p99_us, r.max_us,
                    100.0 * r.max_us / 250000.0);
    }
    return 0;
}
