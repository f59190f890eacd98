// Pieces the data plane tests share: loopback UDP sockets standing for peers, random
// keys, a STUN server list that fails at once, a log that records its lines, and the
// shared state of a data plane without its threads.
#pragma once

#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"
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

}  // namespace vq::wg::rig
