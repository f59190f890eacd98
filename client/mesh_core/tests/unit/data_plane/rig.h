// Pieces the data plane tests share: loopback UDP sockets standing for peers, random
// keys, a STUN server list that fails at once, a log that records its lines, and the
// shared state of a data plane without its threads.
#pragma once

#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_vpn_router.h"
#include "testutil.h"
#include "vq/common/overlay.h"
#include "vq/mesh/data_plane.h"
#include "vq/mesh/keys.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/udp_socket.h"

namespace vq::wg::rig {

// A UDP socket on loopback and what arrived there so far.
struct Endpoint {
    SharedUdpSocket s = *UdpSocket::bind_v4(0);
    SockAddr addr() { return SockAddr::v4(0x7F000001, s->local_addr()->port()); }
    std::string text() { return addr().to_string(); }
    std::vector<std::vector<uint8_t>> drain() {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> buf(4096);
        s->with_fd([&](int fd) {
            ssize_t n;
            while ((n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0)
                out.emplace_back(buf.begin(), buf.begin() + n);
        });
        return out;
    }
};

// Needs sodium_init() first.
inline Key32 random_key() {
    Key32 k;
    randombytes_buf(k.data(), k.size());
    return k;
}

// The device under test and its peer in the receive-path tests.
inline constexpr uint32_t kMyVid = 1;
inline constexpr uint32_t kPeerVid = 2;
// A guest's source address: the extra address this device uses toward a peer of another
// account (100.80.0.7).
inline constexpr uint32_t kGuestSource = 0x64500007;

inline Key32 public_of(const Key32& priv) {
    Key32 p;
    crypto_scalarmult_base(p.data(), priv.data());
    return p;
}

// Two STUN servers on a loopback port where nothing listens: their queries fail quickly.
inline std::vector<std::string> dead_stun_servers() {
    std::string s = "127.0.0.1:" + std::to_string(vq::test::closed_udp_port());
    return {s, s};
}

// The lines a component logs, fed from any of its threads.
class LineLog {
  public:
    LogFn sink() {
        return [this](const std::string& l) {
            std::lock_guard g(mu_);
            lines_.push_back(l);
        };
    }
    std::vector<std::string> all() {
        std::lock_guard g(mu_);
        return lines_;
    }
    std::vector<std::string> take() {
        std::lock_guard g(mu_);
        return std::exchange(lines_, {});
    }
    std::vector<std::string> containing(const std::string& part) {
        std::vector<std::string> out;
        for (auto& l : all())
            if (l.find(part) != std::string::npos) out.push_back(std::move(l));
        return out;
    }
    void clear() {
        std::lock_guard g(mu_);
        lines_.clear();
    }
    size_t count(const std::string& line) {
        std::lock_guard g(mu_);
        return std::count(lines_.begin(), lines_.end(), line);
    }

  private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// The shared state of a data plane with no thread running: the module under test is
// driven directly. Pieces left empty in `setup` are filled: a fresh private key (and its
// public key) and a socket on a free loopback-reachable port.
inline std::shared_ptr<DataPlaneState> state(DataPlaneState::Setup setup = {}) {
    if (setup.identity.private_key == Key32{}) setup.identity.private_key = random_key();
    setup.identity.public_key = public_key_from_private(setup.identity.private_key);
    if (!setup.socket) setup.socket = *UdpSocket::bind_v4(0);
    return std::make_shared<DataPlaneState>(std::move(setup));
}

// The adapter of a test: one end of a packet socket pair stands for the TUN device, and
// the test reads and writes packets (behind their 4-byte header) at the other, `host`.
struct PairAdapter {
    explicit PairAdapter(const std::string& name) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) std::abort();
        host = sv[1];
        tun = *platform::UtunTunnel::adopt(sv[0], name);
    }
    ~PairAdapter() { ::close(host); }
    // The packets written to the adapter since the last call, headers stripped.
    std::vector<std::vector<uint8_t>> written() {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> buf(4096);
        ssize_t n;
        while ((n = ::recv(host, buf.data(), buf.size(), MSG_DONTWAIT)) > 4)
            out.emplace_back(buf.begin() + 4, buf.begin() + n);
        return out;
    }
    PairAdapter(const PairAdapter&) = delete;
    PairAdapter& operator=(const PairAdapter&) = delete;

    std::shared_ptr<platform::UtunTunnel> tun;
    int host = -1;
};

// Start options whose STUN queries fail fast.
inline DataPlaneOptions quick_options(
    std::shared_ptr<vq::Clock> clock = vq::SystemClock::shared()) {
    DataPlaneOptions o;
    o.clock = std::move(clock);
    o.stun_servers = dead_stun_servers();
    o.stun_timeout = std::chrono::milliseconds(50);
    return o;
}

// The data plane of device `vid` (its overlay addresses) on `tun`, with a recording router
// unless one is given.
inline Result<std::unique_ptr<DataPlane>> start_data_plane(
    std::shared_ptr<TunDevice> tun, const Key32& key, uint32_t vid, LogFn log,
    DataPlaneOptions options, std::shared_ptr<VpnRouter> router = nullptr) {
    if (!router) router = std::make_shared<platform::FakeVpnRouter>();
    return DataPlane::start(std::move(tun), 0, key, vq::overlay_ipv4(vid),
                            vq::overlay_ipv6_bytes(vid), std::move(router), std::move(log),
                            std::move(options));
}

}  // namespace vq::wg::rig
