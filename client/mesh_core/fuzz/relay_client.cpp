// A relay client's handling of what arrives from its UDP relay: receive frames (raw, or
// with the key of a known peer in front of arbitrary WireGuard bytes), challenges, and
// anything else, through the receive thread's dispatch.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vq/mesh/utun.h"
#include "wireguard/data_plane/receive.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/noise/crypto.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/wg_session.h"

namespace wg = vq::wg;
namespace relay = vq::wg::relay;
using vq::net::SockAddr;

namespace {

// A relay client whose UDP relay is `relay_addr`, with one peer.
struct Client {
    std::shared_ptr<wg::DataPlaneState> st;
    std::unique_ptr<wg::RxPath> rx;
    vq::Key32 peer_key;
    SockAddr relay_addr = *SockAddr::parse("127.0.0.1:9");
    uint64_t counter = 0;

    Client() {
        auto clock = std::make_shared<vq::FakeClock>();
        vq::Key32 own_priv{}, peer_priv{};
        own_priv.fill(1);
        peer_priv.fill(2);
        peer_key = wg::noise::x25519_public_from_private(peer_priv);
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv) != 0) __builtin_trap();
        wg::DataPlaneState::Setup setup;
        setup.identity.private_key = own_priv;
        setup.identity.public_key = wg::noise::x25519_public_from_private(own_priv);
        setup.tun = *wg::platform::UtunTunnel::adopt(sv[0], "fuzztun");
        setup.socket = *wg::UdpSocket::bind_v4(0);
        setup.clock = clock;
        st = std::make_shared<wg::DataPlaneState>(std::move(setup));
        wg::PeerSession p;
        p.vid = 2;
        p.public_key = peer_key;
        p.wg = std::make_unique<wg::WgSession>(own_priv, peer_key, 1, clock);
        st->peers.table.emplace(2, std::move(p));
        st->relay.link = wg::RelayLink::over_udp(relay_addr);
        rx = std::make_unique<wg::RxPath>(st);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Client c;
    if (size < 1) return 0;
    std::span<const uint8_t> rest(data + 1, size - 1);
    std::vector<uint8_t> d;
    switch (data[0] % 3) {
        case 0:  // as it came
            d.assign(rest.begin(), rest.end());
            break;
        case 1:  // a receive frame of the known peer around arbitrary WireGuard bytes
            d = relay::recv_frame(relay::Key(c.peer_key), rest);
            break;
        case 2: {  // a well-formed challenge with arbitrary relay key and cookie
            d = {relay::kChallenge, 0, 0, 0, 48};
            d.insert(d.end(), rest.begin(), rest.end());
            d.resize(relay::kChallengeLen, 0);
            break;
        }
    }
    c.rx->dispatch(d, c.relay_addr, c.counter);
    vq::MutexLock g(c.st->relay.mu);
    c.st->relay.events.clear();
    return 0;
}
