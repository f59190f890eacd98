// The TCP 443 self-dial against real listeners in this test's own network namespace:
// nothing, a silent acceptor, openssl s_server with another certificate and with ours,
// our relay server, a port whose SYNs nftables drops, and a plain HTTP listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "testutil.h"
#include "wireguard/relay/relay_attest.h"
#include "wireguard/relay/relay_forwarding.h"
#include "wireguard/relay/relay_tls.h"
#include "wireguard/relay/relay_tls_server.h"
#include "wireguard/udp_socket.h"

extern char** environ;

namespace vq::wg {
namespace {

using namespace std::chrono_literals;
using vq::net::SockAddr;

int listen_on(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

uint16_t free_port() {
    int fd = listen_on(0);
    uint16_t p = port_of(fd);
    ::close(fd);
    return p;
}

bool accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

SockAddr local(uint16_t port) {
    return SockAddr::v4(0x7F000001, port);
}

// The certificate and key as PEM files for openssl s_server.
void write_pem(const RelayCert& cert, const std::string& cert_path, const std::string& key_path) {
    const unsigned char* p = cert.cert_der.data();
    X509* x = d2i_X509(nullptr, &p, long(cert.cert_der.size()));
    const unsigned char* k = cert.key_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, long(cert.key_der.size()));
    FILE* f = std::fopen(cert_path.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key_path.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
}

class SServer {
  public:
    SServer(uint16_t port, const std::string& cert, const std::string& key, bool www) {
        std::vector<std::string> args = {
            "openssl", "s_server", "-quiet", "-accept", std::to_string(port),
            "-cert",   cert,       "-key",   key};
        if (www) args.push_back("-www");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~SServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

TEST(RelayAttest, OutcomesAgainstRealListeners) {
    vq::test::TempDir dir;
    auto ours = generate_relay_cert();
    auto theirs = generate_relay_cert();
    ASSERT_TRUE(ours && theirs);
    const Key32 pin = ours->pin;
    write_pem(*ours, dir / "ours.pem", dir / "ours.key");
    write_pem(*theirs, dir / "theirs.pem", dir / "theirs.key");

    // Our relay server.
    RelayTlsShared sh;
    sh.table_mu = std::make_shared<vq::Mutex>();
    sh.table = std::make_shared<RelayForwarding>();
    sh.socket = *UdpSocket::bind_v4(0);
    sh.log = [](const std::string&) {};
    sh.clock = vq::SystemClock::shared();
    auto server = RelayTlsServer::start(local(0), std::move(*ours), sh);
    ASSERT_TRUE(server);

    // A listener that accepts and says nothing (the kernel completes the handshake).
    int silent = listen_on(0);
    // A plain web server.
    int web = listen_on(0);
    std::atomic<bool> stop{false};
    std::thread web_thread([&] {
        while (!stop) {
            int c = ::accept4(web, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char buf[1024];
            (void)::recv(c, buf, sizeof buf, 0);
            const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            (void)::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
            ::close(c);
        }
    });

    uint16_t other_port = free_port(), www_port = free_port();
    SServer other(other_port, dir / "theirs.pem", dir / "theirs.key", false);
    SServer www(www_port, dir / "ours.pem", dir / "ours.key", true);
    ASSERT_TRUE(other.running() && www.running());
    ASSERT_TRUE(vq::test::wait_until([&] { return accepts(other_port) && accepts(www_port); }));

    // SYNs to this port vanish.
    uint16_t dropped = free_port();
    ASSERT_EQ(std::system(("nft add table inet attest && nft add chain inet attest in "
                           "'{ type filter hook input priority 0; }' && "
                           "nft add rule inet attest in tcp dport " +
                           std::to_string(dropped) + " drop")
                              .c_str()),
              0);

    using K = Attestation::Kind;
    struct Case {
        const char* what;
        uint16_t port;
        K kind;
        const char* text_part;
        std::chrono::seconds at_least;
    };
    const Case cases[] = {
        {"nothing listening", free_port(), K::Dead, "self-dial refused (", 0s},
        {"accept and silence", port_of(silent), K::Dead,
         "connected but the peer never completed TLS", 5s},
        {"another certificate", other_port, K::Poisoned,
         "another server owns this :443 — its certificate is not ours (relay 443 cert fingerprint",
         0s},
        {"our certificate, a plain web server", www_port, K::Dead,
         "answered with our cert but refused the relay upgrade (not a disguise listener)", 0s},
        {"our relay", (*server)->local_addr().port(), K::Verified, "", 0s},
        {"SYNs dropped", dropped, K::Unproven, "gateway likely does not hairpin", 4s},
        {"plain HTTP", port_of(web), K::Poisoned, "connected but the peer is not our listener", 0s},
    };
    for (const auto& c : cases) {
        auto t0 = std::chrono::steady_clock::now();
        Attestation a = attest_443(local(c.port), pin);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(a.kind, c.kind) << c.what << ": " << a.describe();
        EXPECT_NE(a.text.find(c.text_part), std::string::npos) << c.what << ": " << a.describe();
        EXPECT_GE(took, c.at_least - 100ms) << c.what;
        EXPECT_LT(took, c.at_least + 10s) << c.what;
    }
    EXPECT_EQ((Attestation{K::Verified, ""}.describe()), "verified (own cert_fp answered)");

    stop = true;
    ::shutdown(web, SHUT_RDWR);
    web_thread.join();
    ::close(web);
    ::close(silent);
    (void)std::system("nft delete table inet attest");
}

TEST(RelayAttest, ClassifyTable) {
    using K = Attestation::Kind;
    struct Case {
        Error error;
        K kind;
        const char* describe;
    };
    const Case cases[] = {
        {Error(ErrorKind::InvalidData, "bad CeRt"), K::Poisoned,
         "POISONED — another server owns this :443 — its certificate is not ours (bad CeRt)"},
        {Error(ErrorKind::UnexpectedEof, "relay closed before Upgrade response"), K::Dead,
         "DEAD — connected but the peer closed on us (relay closed before Upgrade response)"},
        {Error(ErrorKind::ConnectionAborted, "aborted"), K::Dead,
         "DEAD — connected but the peer closed on us (aborted)"},
        {Error(ErrorKind::WouldBlock, "later"), K::Dead,
         "DEAD — connected but the peer never completed TLS (later)"},
        {Error(ErrorKind::InvalidData, "Upgrade response header too large"), K::Poisoned,
         "POISONED — connected but the peer is not our listener (Upgrade response header too "
         "large)"},
        {Error(ErrorKind::ConnectionReset, "reset"), K::Poisoned,
         "POISONED — connected but the peer is not our listener (reset)"},
    };
    for (const auto& c : cases) {
        Attestation a = classify_after_connect(c.error);
        EXPECT_EQ(a.kind, c.kind) << c.error.text;
        EXPECT_EQ(a.describe(), c.describe);
    }
    EXPECT_EQ((Attestation{K::Unproven, "x"}.describe()), "unproven — x");
}

}  // namespace
}  // namespace vq::wg
