// Test harness: one WireGuard peer made of our session wrapper, a TUN device and a
// UDP socket, so that end-to-end tests can put it against another implementation.
//
//   wg_harness --tun NAME --private-key FILE --peer-public BASE64 --listen-port N
//              [--endpoint IP:PORT] [--initiate]
//
// Keys are in the base64 form that `wg genkey` / `wg pubkey` use. Progress goes to
// standard output; standard error carries only what the session writes there.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wireguard/wg_session.h"

using vq::net::SockAddr;
using vq::wg::SessionOutput;
using K = SessionOutput::Kind;

namespace {

std::optional<vq::Key32> key_from_base64(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    vq::Key32 k{};
    size_t len = 0;
    if (sodium_base642bin(k.data(), k.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len != 32) {
        return std::nullopt;
    }
    return k;
}

int open_tun(const std::string& name) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Harness {
    std::mutex mu;  // one thread at a time in the session
    std::unique_ptr<vq::wg::WgSession> session;
    std::mutex ep_mu;
    std::optional<SockAddr> endpoint;
    int udp = -1;
    int tun = -1;

    std::optional<SockAddr> peer() {
        std::lock_guard lk(ep_mu);
        return endpoint;
    }
    void send(const std::vector<uint8_t>& m, const std::optional<SockAddr>& to) {
        if (!to || m.empty()) return;
        (void)sendto(udp, m.data(), m.size(), 0, to->sa(), to->len());
    }

    void tun_loop() {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            ssize_t n = read(tun, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                perror("tun read");
                return;
            }
            SessionOutput out;
            {
                std::lock_guard lk(mu);
                out = session->encapsulate(std::span<const uint8_t>(buf.data(), size_t(n)));
            }
            if (out.kind == K::ToNetwork) send(out.bytes, peer());
        }
    }

    void udp_loop() {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            sockaddr_storage from{};
            socklen_t len = sizeof(from);
            ssize_t n =
                recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                if (errno == EINTR) continue;
                perror("udp recv");
                return;
            }
            auto src = SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), len);
            SessionOutput out;
            std::vector<std::vector<uint8_t>> queued;
            {
                std::lock_guard lk(mu);
                out =
                    session->handle_incoming(src, std::span<const uint8_t>(buf.data(), size_t(n)));
                if (out.kind != K::Nothing) queued = session->drain_queued();
            }
            bool cookie = out.kind == K::ToNetwork && !out.bytes.empty() && out.bytes[0] == 3;
            if (out.kind != K::Nothing && out.kind != K::CookieAccepted && !cookie && src) {
                std::lock_guard lk(ep_mu);
                if (!endpoint || !(*endpoint == *src)) {
                    endpoint = src;
                    printf("endpoint %s\n", src->to_string().c_str());
                    fflush(stdout);
                }
            }
            if (out.kind == K::ToNetwork) {
                if (!out.bytes.empty() && out.bytes[0] == 2) printf("answered handshake\n");
                if (out.bytes.size() >= 4 && out.bytes[0] == 4) {
                    printf("handshake complete\n");
                }
                fflush(stdout);
                send(out.bytes, src);
            } else if (out.kind == K::ToTunnel) {
                (void)write(tun, out.bytes.data(), out.bytes.size());
            }
            for (auto& m : queued) send(m, peer());
        }
    }

    void timer_loop() {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            SessionOutput out;
            {
                std::lock_guard lk(mu);
                out = session->update_timers();
            }
            if (out.kind == K::ToNetwork) send(out.bytes, peer());
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string tun_name, key_file, peer_b64, endpoint_text;
    int port = 0;
    bool initiate = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--tun")
            tun_name = next();
        else if (a == "--private-key")
            key_file = next();
        else if (a == "--peer-public")
            peer_b64 = next();
        else if (a == "--listen-port")
            port = std::atoi(next().c_str());
        else if (a == "--endpoint")
            endpoint_text = next();
        else if (a == "--initiate")
            initiate = true;
        else {
            fprintf(stdout, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (sodium_init() < 0) return 1;
    std::ifstream kf(key_file);
    std::string key_text((std::istreambuf_iterator<char>(kf)), std::istreambuf_iterator<char>());
    auto priv = key_from_base64(key_text);
    auto peer = key_from_base64(peer_b64);
    if (!priv || !peer || tun_name.empty() || port <= 0) {
        printf(
            "usage: wg_harness --tun NAME --private-key FILE --peer-public B64 --listen-port N\n");
        return 2;
    }

    Harness h;
    h.tun = open_tun(tun_name);
    if (h.tun < 0) {
        printf("cannot open tun %s: %s\n", tun_name.c_str(), strerror(errno));
        return 1;
    }
    h.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SockAddr local = SockAddr::v4(0, static_cast<uint16_t>(port));
    if (h.udp < 0 || bind(h.udp, local.sa(), local.len()) < 0) {
        printf("cannot bind udp port %d: %s\n", port, strerror(errno));
        return 1;
    }
    int bufsize = 4 << 20;
    setsockopt(h.udp, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof(bufsize));
    setsockopt(h.udp, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
    if (!endpoint_text.empty()) {
        h.endpoint = SockAddr::parse(endpoint_text);
        if (!h.endpoint) {
            printf("bad endpoint %s\n", endpoint_text.c_str());
            return 2;
        }
    }
    h.session = std::make_unique<vq::wg::WgSession>(*priv, *peer, 1);
    printf("ready on %s port %d\n", tun_name.c_str(), port);
    fflush(stdout);
    if (initiate) {
        SessionOutput out;
        {
            std::lock_guard lk(h.mu);
            out = h.session->initiate_handshake();
        }
        if (out.kind == K::ToNetwork) h.send(out.bytes, h.peer());
    }
    std::thread t1([&] { h.tun_loop(); });
    std::thread t2([&] { h.udp_loop(); });
    h.timer_loop();
}
