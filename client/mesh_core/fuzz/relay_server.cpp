// The relay side's handling of its clients' datagrams: every frame type, from a
// registered client, an unregistered address and over IPv6, against a forwarding table
// with registered keys (UDP, TCP and the relay device itself). Some inputs run a real
// challenge and answer it with a proof the input has tampered with. Time moves on with
// the input so cookies age and secrets rotate.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wireguard/data_plane/receive.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/noise/crypto.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_forwarding.h"

namespace wg = vq::wg;
namespace relay = vq::wg::relay;
using vq::net::SockAddr;

namespace {

struct World {
    wg::SharedUdpSocket socket = *wg::UdpSocket::bind_v4(0);
    wg::RelayGroup group;
    wg::FrameReceiver local_rx, tcp_rx;
    wg::FrameSender tcp_tx;
    vq::Key32 a_priv = key(1), relay_priv = key(2);
    vq::Key32 a = pub(a_priv), b = pub(key(3)), g = pub(key(4)), self = pub(relay_priv);
    // Closed loopback ports: forwarded frames leave and are refused by the kernel.
    SockAddr sources[4] = {*SockAddr::parse("127.0.0.1:9"), *SockAddr::parse("127.0.0.1:10"),
                           *SockAddr::parse("127.0.0.2:9"), *SockAddr::parse("[::1]:9")};
    vq::Instant now = vq::Instant(std::chrono::hours(1));

    static vq::Key32 key(uint8_t seed) {
        vq::Key32 k{};
        k.fill(seed);
        return k;
    }
    static vq::Key32 pub(const vq::Key32& priv) {
        return wg::noise::x25519_public_from_private(priv);
    }

    World() {
        auto [ltx, lrx] = wg::BoundedChannel<std::vector<uint8_t>>::create(16);
        local_rx = std::move(lrx);
        auto [ttx, trx] = wg::BoundedChannel<std::vector<uint8_t>>::create(16);
        tcp_tx = std::move(ttx);
        tcp_rx = std::move(trx);
        wg::RelayForwarding& t = group.forwarding;
        t.set_local(self, std::move(ltx));
        t.set_static_key(relay_priv, now);
        wg::RelayAllowlist list;
        list.own = {a, b, self};
        list.grants[g] = {a};
        t.set_allowlist(list);
    }

    // Registrations as the earlier inputs may have left them undone.
    void reset() {
        wg::RelayForwarding& t = group.forwarding;
        t.register_udp(a, sources[0], now);
        t.register_tcp(g, 7, tcp_tx, now);
        std::vector<uint8_t> drop;
        while (local_rx.recv_timeout(drop, std::chrono::milliseconds(0)) ==
               wg::FrameReceiver::Status::Item) {
        }
        while (tcp_rx.recv_timeout(drop, std::chrono::milliseconds(0)) ==
               wg::FrameReceiver::Status::Item) {
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World w;
    if (size < 2) return 0;
    uint8_t ctl = data[0];
    w.now += std::chrono::seconds(data[1]);
    w.reset();
    const SockAddr& source = w.sources[ctl & 3];
    std::span<const uint8_t> rest(data + 2, size - 2);

    if (ctl & 0x80) {
        // A real exchange whose proof the input then changes.
        auto ch = w.group.forwarding.registration_challenge(w.a, source, w.now);
        if (!ch) return 0;
        relay::RegistrationProver prover(w.a_priv);
        auto proof = prover.answer(*ch);
        if (!proof) __builtin_trap();
        std::vector<uint8_t> frame(proof->begin(), proof->end());
        for (size_t i = 0; i < rest.size() && i < frame.size(); ++i) frame[i] ^= rest[i];
        bool changed = !std::equal(frame.begin(), frame.end(), proof->begin());
        bool registered = w.group.forwarding.register_proven_udp(frame, source, w.now);
        if (!changed && !registered) __builtin_trap();
        if (changed && registered) __builtin_trap();  // a tampered proof never registers
        return 0;
    }
    wg::relay_server_handle(rest, source, *w.socket, w.group, w.now);
    if (ctl & 0x40) w.group.forwarding.sweep(w.now, std::chrono::seconds(120));
    return 0;
}
