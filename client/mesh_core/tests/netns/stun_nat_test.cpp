// STUN against a real server (coturn) behind a NAT, and the resolver cases, all inside
// network namespaces this test creates: nothing leaves them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "ice/stun.h"
#include "netns.h"
#include "testutil.h"

using namespace vq;
using namespace vq::ice;
using vq::net::SockAddr;
using namespace std::chrono_literals;

namespace {

int sh(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

int udp_socket(const char* bind_to) {
    auto a = *SockAddr::parse(bind_to);
    int fd = ::socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, a.sa(), a.len()), 0);
    return fd;
}

// client (this process's namespace) 10.77.1.2 -> router 10.77.1.1 | 10.77.2.1 (masquerade)
// -> server 10.77.2.2 running coturn in STUN-only mode.
struct NatLab {
    std::string r = test::netns_name("stun-r");
    std::string s = test::netns_name("stun-s");
    test::TempDir tmp;
    pid_t turn = -1;
    bool ready = false;

    NatLab() {
        std::string script = R"(set -e
ip netns add @R@
ip netns add @S@
ip link add vqc0 type veth peer name vqr0 netns @R@
ip addr add 10.77.1.2/24 dev vqc0
ip link set vqc0 up
ip route add default via 10.77.1.1
ip -n @R@ link set lo up
ip -n @R@ addr add 10.77.1.1/24 dev vqr0
ip -n @R@ link set vqr0 up
ip -n @R@ link add vqr1 type veth peer name vqs0 netns @S@
ip -n @R@ addr add 10.77.2.1/24 dev vqr1
ip -n @R@ link set vqr1 up
ip -n @S@ link set lo up
ip -n @S@ addr add 10.77.2.2/24 dev vqs0
ip -n @S@ link set vqs0 up
ip netns exec @R@ sysctl -qw net.ipv4.ip_forward=1
ip netns exec @R@ nft -f - <<'NFT'
table ip vqks {
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "vqr1" masquerade random
  }
}
NFT
)";
        replace_all(script, "@R@", r);
        replace_all(script, "@S@", s);
        std::ofstream(tmp / "setup.sh") << script;
        if (sh("bash " + (tmp / "setup.sh").string()) != 0) return;

        const std::string log = (tmp / "turn.log").string();
        const std::string pid = (tmp / "turn.pid").string();
        turn = ::fork();
        if (turn == 0) {
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execlp("ip", "ip", "netns", "exec", s.c_str(), "turnserver", "-n", "--stun-only",
                     "--no-cli", "--no-tls", "--no-dtls", "--no-rfc5780", "--listening-ip",
                     "10.77.2.2", "-p", "3478", "--log-file", log.c_str(), "--simple-log",
                     "--pidfile", pid.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ready = turn > 0;
    }

    ~NatLab() {
        if (turn > 0) {
            ::kill(turn, SIGTERM);
            if (!test::wait_until([&] { return ::waitpid(turn, nullptr, WNOHANG) == turn; }, 10s)) {
                ::kill(turn, SIGKILL);
                ::waitpid(turn, nullptr, 0);
            }
        }
        sh("ip netns del " + r + " 2>/dev/null");
        sh("ip netns del " + s + " 2>/dev/null");
    }
};

}  // namespace

TEST(StunBehindNat, ReflexiveAddressIsTheRouters) {
    NatLab lab;
    ASSERT_TRUE(lab.ready) << "namespace setup failed";
    int fd = udp_socket("10.77.1.2:0");

    // coturn needs a moment to listen; until then queries simply time out.
    std::expected<SockAddr, GatherError> got = std::unexpected(GatherError::timeout());
    test::wait_until(
        [&] {
            got = query_stun_server(fd, "10.77.2.2:3478", 300ms);
            return got.has_value();
        },
        30s, 10ms);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->ip_string(), "10.77.2.1");
    EXPECT_NE(got->port(), 0);

    // The same socket keeps its mapping; a second socket gets a mapping of its own.
    auto again = query_stun_server(fd, "10.77.2.2:3478", 5s);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, *got);
    int fd2 = udp_socket("10.77.1.2:0");
    auto other = query_stun_server(fd2, "10.77.2.2:3478", 5s);
    ASSERT_TRUE(other) << other.error().display();
    EXPECT_EQ(other->ip_string(), "10.77.2.1");
    EXPECT_NE(other->port(), got->port());
    ::close(fd);
    ::close(fd2);
}

TEST(StunBehindNat, NoServerMeansTimeout) {
    NatLab lab;
    ASSERT_TRUE(lab.ready);
    int fd = udp_socket("10.77.1.2:0");
    // Nobody listens on this port of the server's namespace.
    auto got = query_stun_server(fd, "10.77.2.2:3999", 300ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, GatherError::Kind::Timeout);
    ::close(fd);
}

TEST(StunResolver, UnknownNameIsAnIoError) {
    // This process has no route anywhere, so the resolver's query cannot leave.
    int fd = udp_socket("127.0.0.1:0");
    auto got = query_stun_server(fd, "stun.name.invalid:3478", 1s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, GatherError::Kind::Io);
    EXPECT_TRUE(got.error().display().starts_with(
        "candidate_gatherer: io error: failed to lookup address information: "))
        << got.error().display();
    ::close(fd);
}

TEST(StunResolver, NameWithOnlyIpv6AddressesUsesTheFirst) {
    // A private mount namespace gives the child its own /etc/hosts naming ::1 only.
    test::TempDir tmp;
    std::ofstream(tmp / "hosts") << "127.0.0.1 localhost\n::1 stun6.vq.test\n";
    int status = test::run_in_fresh_netns([&] {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(::mount((tmp / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
        int server = udp_socket("[::1]:0");
        int client = udp_socket("[::1]:0");
        const uint16_t port = net::local_address(server)->port();
        pid_t child = ::fork();
        if (child == 0) {
            // Answer the one request with the client's own address.
            uint8_t buf[64];
            SockAddr from;
            socklen_t len = SockAddr::capacity();
            ssize_t n = ::recvfrom(server, buf, sizeof buf, 0, from.sa(), &len);
            if (n != 20) _exit(1);
            uint8_t resp[20 + 24] = {0x01, 0x01, 0x00, 24};
            std::copy(buf + 4, buf + 20, resp + 4);
            uint8_t* a = resp + 20;
            a[0] = 0x00, a[1] = 0x20, a[2] = 0, a[3] = 20;
            a[4] = 0, a[5] = 2;
            uint16_t xport = from.port() ^ 0x2112;
            a[6] = uint8_t(xport >> 8), a[7] = uint8_t(xport);
            auto ip = from.v6_addr();
            for (int i = 0; i < 16; ++i) a[8 + i] = ip.s6_addr[i] ^ resp[4 + i];
            ::sendto(server, resp, sizeof resp, 0, from.sa(), len);
            _exit(0);
        }
        auto got = query_stun_server(client, "stun6.vq.test:" + std::to_string(port), 10s);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(*got, *net::local_address(client));
    });
    EXPECT_EQ(status, 0);
}
