// A relay client's handling of what arrives from its UDP relay: receive frames (raw, or
// with the key of a known peer in front of arbitrary WireGuard bytes), challenges, and
// anything else, through the receive thread's dispatch.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wireguard/data_plane/receive.h"
#include "wireguard/data_plane/wg_inbound.h"
#include "wireguard/noise/crypto.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/wg_session.h"

namespace wg = vq::wg;
namespace relay = vq::wg::relay;
using vq::net::SockAddr;

namespace {

template <typename T>
wg::Shared<T> field() {
    return std::make_shared<wg::Locked<T>>();
}

struct Client {
    wg::RxPath rx;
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
        auto tun = *wg::platform::UtunTunnel::adopt(sv[0], "fuzztun");
        auto sessions = field<wg::PeerTable>();
        wg::PeerSession p;
        p.vid = 2;
        p.public_key = peer_key;
        p.wg = std::make_unique<wg::WgSession>(own_priv, peer_key, 1, clock);
        sessions->value.emplace(2, std::move(p));
        auto log = std::make_shared<wg::LogFn>([](const std::string&) {});
        auto vpn = field<wg::VpnState>();

        rx.socket = *wg::UdpSocket::bind_v4(0);
        rx.log = log;
        rx.stun_servers = field<std::vector<SockAddr>>();
        rx.stun_pending = field<wg::StunTransactions>();
        rx.last_stun_reply = field<std::optional<vq::Instant>>();
        rx.stun_observations = field<std::vector<wg::StunObservation>>();
        rx.reflexive = field<std::optional<SockAddr>>();
        rx.relay_link = field<std::optional<wg::RelayLink>>();
        rx.relay_link->value = wg::RelayLink::over_udp(relay_addr);
        rx.sessions = sessions;
        rx.tun = tun;
        rx.relay_events = field<std::deque<wg::RelayEvent>>();
        rx.relay_serving = std::make_shared<std::atomic<bool>>(false);
        rx.relay_forwarding = field<wg::RelayForwarding>();
        rx.vpn_state = vpn;
        rx.inbound = std::make_shared<wg::WgInbound>(
            tun, sessions, field<std::shared_ptr<wg::UserNat>>(),
            field<std::map<wg::Ipv6Bytes, uint32_t>>(),
            std::make_shared<wg::Locked<std::optional<std::promise<void>>>>(), vpn, log, clock);
        rx.clock = clock;
        rx.prover = std::make_shared<relay::RegistrationProver>(own_priv);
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
    c.rx.dispatch(d, c.relay_addr, c.counter);
    c.rx.relay_events->value.clear();
    return 0;
}
