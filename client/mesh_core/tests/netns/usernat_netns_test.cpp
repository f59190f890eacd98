// The exit NAT alone against real kernels. The test process (in its own private
// namespace) is the exit host. Two more namespaces of the test's own: "c", a client
// whose TUN is pumped into UserNat::inject and fed with the NAT's replies, so a real
// TCP/IP stack talks through the NAT; and "d", the internet, behind a veth, with the
// servers the client reaches.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "../usernat_packets.h"
#include "netns.h"
#include "testutil.h"
#include "usernat/user_nat.h"
#include "vq/common/process.h"

namespace vq::usernat {
namespace {

using namespace vq::usernat::test;
using namespace std::chrono_literals;

std::string pid_text() {
    return std::to_string(::getpid());
}

bool tool(std::vector<std::string> argv) {
    std::string prog = argv.front();
    argv.erase(argv.begin());
    auto r = run_ok(*SystemToolRunner::shared(), Command(prog, argv));
    if (!r) ADD_FAILURE() << r.error().text;
    return static_cast<bool>(r);
}

bool netns_exists(const std::string& name) {
    return std::filesystem::exists("/run/netns/" + name);
}

// Runs `fn` on a thread that has entered the named namespace: what it opens lives there.
template <typename F>
auto in_ns(const std::string& ns, F fn) -> decltype(fn()) {
    decltype(fn()) out{};
    std::thread t([&] {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "setns " << ns;
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
        out = fn();
    });
    t.join();
    return out;
}

int listen_on(const SockAddr& a) {
    int fd = ::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, a.sa(), a.len()) != 0 || ::listen(fd, 64) != 0) {
        ADD_FAILURE() << "listen " << a.to_string() << ": " << std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int udp_on(const SockAddr& a) {
    int fd = ::socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (a.is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, a.sa(), a.len()) != 0) {
        ADD_FAILURE() << "bind " << a.to_string() << ": " << std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

size_t thread_count() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// Threads that serve the test's sockets until the fixture ends.
class Servers {
  public:
    ~Servers() { stop(); }
    void run(std::function<void(const std::atomic<bool>&)> body) {
        threads_.emplace_back([this, body] { body(stop_); });
    }
    void stop() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

class UsernatNetns : public ::testing::Test {
  protected:
    const std::string c_ = vq::test::netns_name("c");
    const std::string d_ = vq::test::netns_name("d");
    const SockAddr kServer4 = addr("198.51.100.2:0");
    const SockAddr kServer6 = addr("[2001:db8::2]:0");
    const SockAddr kClient4 = addr("100.64.0.2:0");
    const SockAddr kClient6 = addr("[fd2f:9c0a:71e4::2]:0");

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_TRUE(tool({"ip", "netns", "add", c_}));
        ASSERT_TRUE(tool({"ip", "netns", "add", d_}));
        ASSERT_TRUE(tool(
            {"ip", "link", "add", "vqtd0", "type", "veth", "peer", "name", "vqtd1", "netns", d_}));
        for (auto& args : std::vector<std::vector<std::string>>{
                 {"ip", "addr", "add", "198.51.100.1/24", "dev", "vqtd0"},
                 {"ip", "addr", "add", "2001:db8::1/64", "dev", "vqtd0", "nodad"},
                 {"ip", "link", "set", "vqtd0", "up"},
                 {"ip", "-n", d_, "addr", "add", "198.51.100.2/24", "dev", "vqtd1"},
                 {"ip", "-n", d_, "addr", "add", "2001:db8::2/64", "dev", "vqtd1", "nodad"},
                 {"ip", "-n", d_, "link", "set", "vqtd1", "up"},
                 {"ip", "-n", d_, "link", "set", "lo", "up"},
                 {"ip", "-n", c_, "link", "set", "lo", "up"}})
            ASSERT_TRUE(tool(args));
        tun_ = in_ns(c_, [] {
            int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            ifreq ifr{};
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(ifr.ifr_name, "cli0", IFNAMSIZ - 1);
            if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
                ::close(fd);
                fd = -1;
            }
            return fd;
        });
        ASSERT_GE(tun_, 0);
        ::fcntl(tun_, F_SETFL, ::fcntl(tun_, F_GETFL) | O_NONBLOCK);
        for (auto& args : std::vector<std::vector<std::string>>{
                 {"ip", "-n", c_, "link", "set", "cli0", "mtu", "1280", "up"},
                 {"ip", "-n", c_, "addr", "add", "100.64.0.2/32", "dev", "cli0"},
                 {"ip", "-n", c_, "addr", "add", "fd2f:9c0a:71e4::2/128", "dev", "cli0", "nodad"},
                 {"ip", "-n", c_, "-4", "route", "add", "default", "dev", "cli0"},
                 {"ip", "-n", c_, "-6", "route", "add", "default", "dev", "cli0"}})
            ASSERT_TRUE(tool(args));
        baseline_threads_ = thread_count();
    }

    void TearDown() override {
        stop_nat();
        servers_.stop();
        if (tun_ >= 0) ::close(tun_);
        (void)run_ok(*SystemToolRunner::shared(), Command("ip", {"netns", "del", c_}));
        (void)run_ok(*SystemToolRunner::shared(), Command("ip", {"netns", "del", d_}));
        (void)run_ok(*SystemToolRunner::shared(), Command("ip", {"link", "del", "vqtd0"}));
    }

    void start_nat(EngineOptions o = {}) {
        auto nat = UserNat::start(
            [this](Packet p) {
                if (forward_) {
                    (void)!::write(tun_, p.data(), p.size());
                    return;
                }
                std::lock_guard g(mu_);
                replies_.push_back(std::move(p));
            },
            [this](const std::string& line) {
                std::lock_guard g(mu_);
                lines_.push_back(line);
            },
            std::move(o));
        ASSERT_TRUE(nat) << nat.error().text;
        nat_ = std::move(*nat);
        pump_stop_ = false;
        pump_ = std::thread([this] {
            std::vector<uint8_t> buf(2048);
            while (!pump_stop_) {
                if (!readable(tun_, 50)) continue;
                ssize_t n;
                while ((n = ::read(tun_, buf.data(), buf.size())) > 0)
                    if (forward_) nat_->inject(Packet(buf.begin(), buf.begin() + n));
            }
        });
    }

    void stop_nat() {
        pump_stop_ = true;
        if (pump_.joinable()) pump_.join();
        nat_.reset();
    }

    size_t lines_with(const std::string& text) {
        std::lock_guard g(mu_);
        return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    }
    std::vector<Packet> replies() {
        std::lock_guard g(mu_);
        return replies_;
    }
    // The first reply that parses as a packet to `key`'s client from its destination.
    std::optional<Intake> reply_to(const FlowKey& key, uint8_t flags) {
        for (const auto& p : replies()) {
            auto in = parse_intake(p);
            if (in && in->key.src == key.dst && in->key.dst == key.src &&
                (in->tcp_flags & flags) == flags)
                return in;
        }
        return std::nullopt;
    }

    // A TCP socket of the client namespace, connected through the NAT.
    int client_connect(const SockAddr& to) {
        int fd = in_ns(c_, [&] { return ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0); });
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, to.sa(), to.len()) != 0) {
            int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return fd;
    }
    int client_udp(const SockAddr& to) {
        int fd = in_ns(c_, [&] { return ::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(::connect(fd, to.sa(), to.len()), 0);
        return fd;
    }

    bool flows_gone() {
        return wait_until_ok([&] {
            return nat_->stats().tcp_flows == 0 && nat_->stats().udp_flows == 0 &&
                   nat_->stats().relayed == 0 && nat_->stats().waiting == 0;
        });
    }
    static bool wait_until_ok(const std::function<bool()>& f) {
        return vq::test::wait_until(f, 20s, 10ms);
    }

    int tun_ = -1;
    size_t baseline_threads_ = 0;
    std::atomic<bool> forward_{true};
    std::atomic<bool> pump_stop_{false};
    std::thread pump_;
    std::unique_ptr<UserNat> nat_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::vector<Packet> replies_;
    Servers servers_;
};

// An echo server on `port` of the internet side: it returns what it reads, and once
// the client has finished sending it answers "k" and closes.
void serve_echo(Servers& servers, int listener) {
    servers.run([listener](const std::atomic<bool>& stop) {
        while (!stop) {
            if (!readable(listener, 50)) continue;
            int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) continue;
            std::thread([c] {
                std::vector<uint8_t> buf(65536);
                while (true) {
                    ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
                    if (n <= 0) break;
                    if (::send(c, buf.data(), n, MSG_NOSIGNAL) != n) break;
                }
                (void)::send(c, "k", 1, MSG_NOSIGNAL);
                ::close(c);
            }).detach();
        }
        ::close(listener);
    });
}

TEST_F(UsernatNetns, EchoBothWaysWithHalfCloseOverIpv4AndIpv6) {
    start_nat();
    for (const SockAddr& server : {kServer4, kServer6}) {
        SockAddr at = server.with_port(7000);
        serve_echo(servers_, in_ns(d_, [&] { return listen_on(at); }));
        int fd = client_connect(at);
        ASSERT_GE(fd, 0) << at.to_string() << ": " << std::strerror(errno);
        Bytes sent(3 << 20);
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 131 + i / 7);
        Bytes got;
        std::thread writer([&] {
            size_t off = 0;
            while (off < sent.size()) {
                ssize_t n = ::send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            // The client's FIN must reach the server, which answers only then.
            ::shutdown(fd, SHUT_WR);
        });
        std::vector<uint8_t> buf(65536);
        while (true) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        writer.join();
        ::close(fd);
        ASSERT_EQ(got.size(), sent.size() + 1) << at.to_string();
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
        EXPECT_EQ(got.back(), 'k');
        EXPECT_EQ(lines_with("usernat: TCP flow " + (server.is_v4() ? std::string("100.64.0.2:")
                                                                    : "[fd2f:9c0a:71e4::2]:")),
                  1u);
    }
    EXPECT_TRUE(flows_gone());
}

TEST_F(UsernatNetns, DestinationThatReadsSlowlyGetsEveryByteInOrder) {
    // A destination with a small receive buffer that takes its first bytes a little at
    // a time: the relay meets a full destination again and again, keeps what it could
    // not pass on, and the stream arrives whole and in order all the same.
    SockAddr at = kServer4.with_port(7012);
    constexpr size_t kBytes = 6 << 20;
    auto pattern = [](size_t i) { return static_cast<uint8_t>(i * 131 + i / 7); };
    int listener = in_ns(d_, [&] {
        int fd = listen_on(at);
        int small = 16384;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        return fd;
    });
    servers_.run([listener, pattern](const std::atomic<bool>& stop) {
        while (!stop && !readable(listener, 50)) {
        }
        int c = ::accept(listener, nullptr, nullptr);
        std::vector<uint8_t> buf(4096);
        size_t got = 0;
        bool same = true;
        while (!stop) {
            ssize_t n = ::recv(c, buf.data(), got < (1 << 20) ? 1024 : buf.size(), 0);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i)
                same = same && buf[size_t(i)] == pattern(got + size_t(i));
            got += static_cast<size_t>(n);
            if (got < (1 << 20)) std::this_thread::sleep_for(200us);
        }
        const char* verdict = same && got == kBytes ? "ok" : "no";
        (void)::send(c, verdict, 2, MSG_NOSIGNAL);
        ::close(c);
        ::close(listener);
    });
    start_nat();
    int fd = client_connect(at);
    ASSERT_GE(fd, 0);
    Bytes sent(kBytes);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = pattern(i);
    size_t off = 0;
    while (off < sent.size()) {
        ssize_t n = ::send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    EXPECT_EQ(off, sent.size());
    ::shutdown(fd, SHUT_WR);
    char verdict[2] = {};
    EXPECT_EQ(::recv(fd, verdict, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(verdict, 2), "ok");
    ::close(fd);
    EXPECT_TRUE(flows_gone());
}

TEST_F(UsernatNetns, LoopbackAndOwnAddressesAreRefused) {
    int loop = listen_on(addr("127.0.0.1:17900"));
    int own = listen_on(addr("198.51.100.1:7001"));
    int udp = udp_on(addr("127.0.0.1:17901"));
    ASSERT_GE(loop, 0);
    ASSERT_GE(own, 0);
    forward_ = false;
    start_nat();
    FlowKey to_loop{addr("100.64.0.2:40000"), addr("127.0.0.1:17900"), kFlowTcp};
    FlowKey to_own{addr("100.64.0.2:40001"), addr("198.51.100.1:7001"), kFlowTcp};
    nat_->inject(syn_packet(to_loop, 5000));
    nat_->inject(syn_packet(to_own, 6000));
    nat_->inject(udp_packet({addr("100.64.0.2:40002"), addr("127.0.0.1:17901"), kFlowUdp}, {1}));
    // The same places in the IPv6 forms that a NAT64 gateway would carry there.
    std::vector<FlowKey> v6_forms = {
        {addr("[fd2f:9c0a:71e4::2]:40003"), addr("[64:ff9b::127.0.0.1]:17900"), kFlowTcp},
        {addr("[fd2f:9c0a:71e4::2]:40004"), addr("[::127.0.0.1]:17900"), kFlowTcp},
        {addr("[fd2f:9c0a:71e4::2]:40005"), addr("[64:ff9b::198.51.100.1]:7001"), kFlowTcp},
        {addr("[fd2f:9c0a:71e4::2]:40006"), addr("[64:ff9b:1::c633:6401]:7001"), kFlowTcp},
    };
    for (const auto& k : v6_forms) nat_->inject(syn_packet(k, 7000));
    ASSERT_TRUE(wait_until_ok([&] {
        bool all = reply_to(to_loop, kTcpRst | kTcpAck) && reply_to(to_own, kTcpRst | kTcpAck);
        for (const auto& k : v6_forms) all = all && reply_to(k, kTcpRst | kTcpAck);
        return all;
    }));
    EXPECT_TRUE(vq::transport_checksum_ok(replies().front(), vq::UdpZeroChecksum::Verify));
    // Nothing reached the host's listeners or socket, and no flow was made.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(readable(loop, 0));
    EXPECT_FALSE(readable(own, 0));
    EXPECT_FALSE(readable(udp, 0));
    EXPECT_EQ(nat_->stats().tcp_flows + nat_->stats().udp_flows, 0u);
    EXPECT_TRUE(wait_until_ok([&] { return nat_->stats().refused == 3u + v6_forms.size(); }))
        << nat_->stats().refused;
    // One line, however many refusals follow it.
    EXPECT_EQ(lines_with("usernat: refused "), 1u);
    ::close(loop);
    ::close(own);
    ::close(udp);
}

TEST_F(UsernatNetns, RetransmittedSynMakesOneFlow) {
    SockAddr at = kServer4.with_port(7002);
    serve_echo(servers_, in_ns(d_, [&] { return listen_on(at); }));
    forward_ = false;
    start_nat();
    FlowKey k{addr("100.64.0.2:41000"), at, kFlowTcp};
    nat_->inject(syn_packet(k, 9000));
    nat_->inject(syn_packet(k, 9000));
    std::optional<Intake> synack;
    ASSERT_TRUE(
        wait_until_ok([&] { return (synack = reply_to(k, kTcpSyn | kTcpAck)).has_value(); }));
    // Complete the handshake with the namespace's sequence number.
    Bytes reply;
    for (const auto& p : replies())
        if (auto in = parse_intake(p);
            in && (in->tcp_flags & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck))
            reply = p;
    uint32_t their_seq = (uint32_t(reply[24]) << 24) | (uint32_t(reply[25]) << 16) |
                         (uint32_t(reply[26]) << 8) | reply[27];
    Bytes ack = tcp_segment(k, kTcpAck, 9001);
    put32(ack, 8, their_seq + 1);
    nat_->inject(ip_packet(k, kProtoTcp, ack));
    ASSERT_TRUE(wait_until_ok([&] { return nat_->stats().tcp_flows == 1; }));
    nat_->inject(syn_packet(k, 9000));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(nat_->stats().tcp_flows, 1u);
    EXPECT_EQ(lines_with("usernat: TCP flow 100.64.0.2:41000 -> 198.51.100.2:7002"), 1u);
    // An abort from the client ends the flow.
    Bytes rst = tcp_segment(k, kTcpRst, 9001);
    nat_->inject(ip_packet(k, kProtoTcp, rst));
    EXPECT_TRUE(flows_gone());
}

TEST_F(UsernatNetns, ClientAbortWhileDestinationSendsLeavesNoFlowOrThread) {
    SockAddr at = kServer4.with_port(7003);
    int listener = in_ns(d_, [&] { return listen_on(at); });
    servers_.run([listener](const std::atomic<bool>& stop) {
        while (!stop && !readable(listener, 50)) {
        }
        int c = ::accept(listener, nullptr, nullptr);
        std::vector<uint8_t> chunk(65536, 'x');
        while (!stop && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        ::close(c);
        ::close(listener);
    });
    start_nat();
    int fd = client_connect(at);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> buf(4096);
    ASSERT_GT(::recv(fd, buf.data(), buf.size(), 0), 0);
    // Let the destination fill everything between it and the client (a relay thread
    // holds the flow).
    ASSERT_TRUE(wait_until_ok([&] { return nat_->stats().relayed == 1; }));
    std::this_thread::sleep_for(500ms);
    close_with_reset(fd);
    EXPECT_TRUE(flows_gone());
    stop_nat();
    EXPECT_TRUE(wait_until_ok([&] { return thread_count() <= baseline_threads_ + 1; }))
        << thread_count() << " threads, " << baseline_threads_ << " before";  // + the server
}

TEST_F(UsernatNetns, DestinationThatHangsUpMidUploadEndsOnlyItsFlow) {
    // The destination says it is done, reads a little more, then resets the connection
    // while the client is still sending: the client's bytes have nowhere to go any more
    // (and the failed writes must not take the process with them), the client is told
    // the end, and the NAT goes on for the next connection.
    SockAddr at = kServer4.with_port(7004);
    int listener = in_ns(d_, [&] { return listen_on(at); });
    servers_.run([listener](const std::atomic<bool>& stop) {
        while (!stop && !readable(listener, 50)) {
        }
        int c = ::accept(listener, nullptr, nullptr);
        std::vector<uint8_t> some(100000);
        (void)::recv(c, some.data(), some.size(), MSG_WAITALL);
        ::shutdown(c, SHUT_WR);
        (void)::recv(c, some.data(), some.size(), MSG_WAITALL);
        close_with_reset(c);
        ::close(listener);
    });
    start_nat();
    int fd = client_connect(at);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> chunk(65536, 'u');
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
        char c;
        ended = ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
    EXPECT_TRUE(ended || wait_until_ok([&] {
                    char c;
                    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
                }));
    ::close(fd);
    EXPECT_TRUE(flows_gone());

    SockAddr echo = kServer4.with_port(7005);
    serve_echo(servers_, in_ns(d_, [&] { return listen_on(echo); }));
    int again = client_connect(echo);
    ASSERT_GE(again, 0);
    ASSERT_EQ(::send(again, "hi", 2, MSG_NOSIGNAL), 2);
    char back[2];
    EXPECT_EQ(::recv(again, back, 2, MSG_WAITALL), 2);
    ::close(again);
}

TEST_F(UsernatNetns, UnreachableDestinationGivesFin) {
    start_nat();
    // Nothing listens there: the host's connection is refused after the client's
    // handshake with the namespace has completed.
    int fd = client_connect(kServer4.with_port(9));
    ASSERT_GE(fd, 0);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
    EXPECT_TRUE(flows_gone());
}

TEST_F(UsernatNetns, UdpRepliesDnsClampAndSizeLimits) {
    SockAddr dns = kServer4.with_port(53), other = kServer4.with_port(5353);
    int dns_fd = in_ns(d_, [&] { return udp_on(dns); });
    int other_fd = in_ns(d_, [&] { return udp_on(other); });
    int echo6 = in_ns(d_, [&] { return udp_on(kServer6.with_port(53)); });
    // Each server answers a datagram with as many bytes as its first two bytes ask for
    // ("size" requests), or else with the OPT size it saw.
    std::atomic<int> seen53{0}, seen5353{0};
    for (auto [fd, seen] :
         {std::pair{dns_fd, &seen53}, std::pair{other_fd, &seen5353}, std::pair{echo6, &seen53}}) {
        servers_.run([fd, seen](const std::atomic<bool>& stop) {
            std::vector<uint8_t> buf(65536);
            while (!stop) {
                if (!readable(fd, 50)) continue;
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                Bytes m(buf.begin(), buf.begin() + n);
                Bytes answer;
                if (m.size() == 2) {
                    answer.assign(size_t(m[0] << 8 | m[1]), 'a');
                } else {
                    *seen = opt_size_of_query(m);
                    answer = {1};
                }
                ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
            }
            ::close(fd);
        });
    }
    start_nat();
    int c53 = client_udp(dns), c5353 = client_udp(other), c6 = client_udp(kServer6.with_port(53));
    Bytes q = dns_query(4096);
    std::vector<uint8_t> buf(2048);
    ASSERT_EQ(::send(c53, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
    EXPECT_EQ(::recv(c53, buf.data(), buf.size(), 0), 1);
    EXPECT_EQ(seen53, 1220);
    ASSERT_EQ(::send(c5353, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
    EXPECT_EQ(::recv(c5353, buf.data(), buf.size(), 0), 1);
    EXPECT_EQ(seen5353, 4096);

    auto ask = [&](int fd, size_t n) {
        uint8_t req[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        (void)::send(fd, req, 2, 0);
        return ::recv(fd, buf.data(), buf.size(), 0);
    };
    EXPECT_EQ(ask(c53, 1252), 1252);
    timeval short_wait{1, 0};
    ::setsockopt(c53, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
    EXPECT_EQ(ask(c53, 1253), -1);  // dropped: it would not fit into 1280 bytes
    EXPECT_EQ(ask(c6, 1232), 1232);
    ::setsockopt(c6, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
    EXPECT_EQ(ask(c6, 1233), -1);
    EXPECT_EQ(lines_with("usernat: UDP flow 100.64.0.2:"), 2u);
    EXPECT_EQ(lines_with("usernat: UDP flow [fd2f:9c0a:71e4::2]:"), 1u);
    for (int fd : {c53, c5353, c6}) ::close(fd);
}

TEST_F(UsernatNetns, IdleUdpFlowRetiredBetween60And65Seconds) {
    SockAddr at = kServer4.with_port(7004);
    int fd = in_ns(d_, [&] { return udp_on(at); });
    servers_.run([fd](const std::atomic<bool>& stop) {
        std::vector<uint8_t> buf(2048);
        while (!stop) {
            if (!readable(fd, 50)) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n =
                ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) ::sendto(fd, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        ::close(fd);
    });
    auto clock = std::make_shared<FakeClock>();
    EngineOptions o;
    o.clock = clock;
    start_nat(o);
    int c = client_udp(at);
    char b = 'x';
    ASSERT_EQ(::send(c, &b, 1, 0), 1);
    ASSERT_EQ(::recv(c, &b, 1, 0), 1);
    ASSERT_TRUE(wait_until_ok([&] { return nat_->stats().udp_flows == 1; }));
    int retired_at = -1;
    for (int s = 1; s <= 70 && retired_at < 0; ++s) {
        clock->advance(1s);
        // An empty packet is dropped, but wakes the engine; the second whole pass has
        // read the clock after the advance.
        for (int i = 0; i < 2; ++i) {
            uint64_t passes = nat_->stats().passes;
            nat_->inject({});
            ASSERT_TRUE(wait_until_ok([&] { return nat_->stats().passes > passes; }));
        }
        if (nat_->stats().udp_flows == 0) retired_at = s;
    }
    EXPECT_GE(retired_at, 60);
    EXPECT_LE(retired_at, 65);
    EXPECT_EQ(lines_with("usernat: retired 1 idle UDP flow(s)"), 1u);
    EXPECT_TRUE(flows_gone());  // the reader ends within its 500 ms read time-out
    ::close(c);
}

TEST_F(UsernatNetns, BeyondTheCapsConnectionsWaitAndDatagramsAreDropped) {
    SockAddr at = kServer4.with_port(7005);
    serve_echo(servers_, in_ns(d_, [&] { return listen_on(at); }));
    EngineOptions o;
    o.max_flows_per_client = 2;
    start_nat(o);
    int a = client_connect(at);
    int b = client_connect(at);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(wait_until_ok([&] { return nat_->stats().tcp_flows == 2; }));
    // The third is accepted, but waits for a place: nothing of it reaches the server.
    int c = client_connect(at);
    ASSERT_GE(c, 0);
    ASSERT_EQ(::send(c, "hi", 2, MSG_NOSIGNAL), 2);
    ASSERT_TRUE(wait_until_ok([&] { return nat_->stats().waiting == 1; }));
    EXPECT_EQ(nat_->stats().tcp_flows, 2u);
    EXPECT_FALSE(readable(c, 300));
    int u = client_udp(kServer4.with_port(7006));
    char x = 'x';
    ::send(u, &x, 1, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(nat_->stats().udp_flows, 0u);
    EXPECT_EQ(lines_with("usernat: flow limit reached for 100.64.0.2"), 1u);
    ::close(u);
    // Closing one frees its place: the waiting connection takes it and is served.
    ::shutdown(a, SHUT_WR);
    char k;
    EXPECT_EQ(::recv(a, &k, 1, 0), 1);
    ::close(a);
    char back[2];
    EXPECT_EQ(::recv(c, back, 2, MSG_WAITALL), 2);
    // The engine counts what still waits once it has started the ones that can go.
    EXPECT_TRUE(wait_until_ok([&] { return nat_->stats().waiting == 0; }));
    ::close(b);
    ::close(c);
    EXPECT_TRUE(flows_gone());
}

// An echo server of the internet side on one thread, however many connections it has.
void serve_echo_polled(Servers& servers, int listener) {
    servers.run([listener](const std::atomic<bool>& stop) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        std::vector<uint8_t> buf(65536);
        while (!stop) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (size_t i = fds.size(); i-- > 0;) {
                if (!fds[i].revents) continue;
                if (i == 0) {
                    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) fds.push_back({c, POLLIN, 0});
                    continue;
                }
                ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
                if (n > 0 && ::send(fds[i].fd, buf.data(), size_t(n), MSG_NOSIGNAL) == n) continue;
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<ptrdiff_t>(i));
            }
        }
        for (const pollfd& p : fds) ::close(p.fd);
    });
}

// However many flows are open at once, the NAT's threads stay the same few.
TEST_F(UsernatNetns, ManyFlowsAtOnceOnAFixedSetOfThreads) {
    SockAddr at = kServer4.with_port(7009);
    serve_echo_polled(servers_, in_ns(d_, [&] { return listen_on(at); }));
    EngineOptions o;
    o.relay_threads = 2;
    start_nat(o);
    size_t threads = thread_count();
    constexpr size_t kTcp = 300, kUdp = 100;
    std::vector<int> fds;
    for (size_t i = 0; i < kTcp; ++i) {
        int fd = client_connect(at);
        ASSERT_GE(fd, 0) << i;
        ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
        fds.push_back(fd);
    }
    // Every one is answered while all are open.
    for (int fd : fds) {
        char got[4];
        ASSERT_EQ(::recv(fd, got, 4, MSG_WAITALL), 4);
        EXPECT_EQ(std::string(got, 4), "ping");
    }
    // A flow is counted once its relay thread has it: the echo may come first.
    EXPECT_TRUE(wait_until_ok([&] { return nat_->stats().tcp_flows == kTcp; }))
        << nat_->stats().tcp_flows;
    std::vector<int> udp;
    for (size_t i = 0; i < kUdp; ++i) {
        udp.push_back(client_udp(kServer4.with_port(uint16_t(7100 + i))));
        ::send(udp.back(), "q", 1, 0);
    }
    ASSERT_TRUE(wait_until_ok([&] { return nat_->stats().udp_flows == kUdp; }));
    EXPECT_EQ(thread_count(), threads);
    for (int fd : fds) ::close(fd);
    for (int fd : udp) ::close(fd);
    ASSERT_TRUE(wait_until_ok([&] { return nat_->stats().tcp_flows == 0; }));
}

// With no descriptor left the namespace's connection stays queued and its listener
// readable: the engine rests the listeners after a failed accept instead of spinning on
// them, and makes the flow once descriptors are free again.
TEST_F(UsernatNetns, WithNoDescriptorLeftTheEnginePausesAndThenTakesTheConnection) {
    if (!vq::test::NoDescriptorsLeft::possible())
        GTEST_SKIP() << "a sanitizer's runtime needs descriptors";
    SockAddr at = kServer4.with_port(7010);
    serve_echo(servers_, in_ns(d_, [&] { return listen_on(at); }));
    start_nat();
    // The client's socket is made first; it connects once nothing is left.
    int fd = in_ns(c_, [&] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto used_up = std::make_unique<vq::test::NoDescriptorsLeft>();
    ASSERT_TRUE(used_up->ok());
    ASSERT_EQ(::connect(fd, at.sa(), at.len()), 0) << std::strerror(errno);
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(wait_until_ok([&] { return nat_->stats().accept_failures >= 2; }));

    // An engine that waited on the readable listener would make thousands of passes
    // here; one that rests it tries once per pause (fewer when the machine is busy).
    const uint64_t failures = nat_->stats().accept_failures, passes = nat_->stats().passes;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const auto rests = (std::chrono::steady_clock::now() - t0) / 200ms;
    const uint64_t tried = nat_->stats().accept_failures - failures;
    const uint64_t passed = nat_->stats().passes - passes;
    EXPECT_LE(tried, uint64_t(rests) + 2);
    EXPECT_LE(passed, 4 * uint64_t(rests) + 20) << "passes of the engine's loop";
    EXPECT_EQ(nat_->stats().tcp_flows, 0u);

    used_up.reset();
    char got[4] = {};
    ASSERT_EQ(::recv(fd, got, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    ASSERT_TRUE(wait_until_ok([&] { return nat_->stats().tcp_flows == 1; }));
    ::close(fd);
    EXPECT_TRUE(flows_gone());
}

TEST_F(UsernatNetns, OffAndOnStartsEmptyAndLeavesNoNamespace) {
    start_nat();
    std::string name = nat_->namespace_name();
    EXPECT_EQ(name, "vqnat-" + pid_text());
    EXPECT_TRUE(netns_exists(name));
    int u = client_udp(kServer4.with_port(7007));
    char x = 'x';
    ::send(u, &x, 1, 0);
    ASSERT_TRUE(wait_until_ok([&] { return nat_->stats().udp_flows == 1; }));
    stop_nat();
    EXPECT_FALSE(netns_exists(name));
    start_nat();
    EXPECT_EQ(nat_->stats().udp_flows, 0u);
    EXPECT_EQ(nat_->stats().tcp_flows, 0u);
    SockAddr at = kServer4.with_port(7008);
    serve_echo(servers_, in_ns(d_, [&] { return listen_on(at); }));
    int fd = client_connect(at);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "hi", 2, 0), 2);
    char got[2];
    EXPECT_EQ(::recv(fd, got, 2, MSG_WAITALL), 2);
    ::close(fd);
    ::close(u);
    stop_nat();
    EXPECT_FALSE(netns_exists(name));
}

TEST_F(UsernatNetns, StaleNamespaceOfADeadProcessIsRemovedALiveOneKept) {
    pid_t dead = ::fork();
    if (dead == 0) _exit(0);
    ::waitpid(dead, nullptr, 0);
    pid_t live = ::fork();
    if (live == 0) {
        ::pause();
        _exit(0);
    }
    std::string dead_ns = "vqnat-" + std::to_string(dead);
    std::string live_ns = "vqnat-" + std::to_string(live);
    ASSERT_TRUE(tool({"ip", "netns", "add", dead_ns}));
    ASSERT_TRUE(tool({"ip", "netns", "add", live_ns}));
    start_nat();
    bool dead_left = netns_exists(dead_ns);
    EXPECT_FALSE(dead_left);
    EXPECT_TRUE(netns_exists(live_ns));
    // Every NAT that starts clears stale namespaces: one started by a test running
    // alongside may have removed this one first.
    EXPECT_LE(lines_with("usernat: removed namespace " + dead_ns), 1u);
    EXPECT_EQ(lines_with("usernat: removed namespace " + live_ns), 0u);
    // Each name is removed while it is still this test's own: the live one before its
    // process ends, the dead one only if it was left. Once gone, either name may be
    // made again by a new process that got the pid.
    (void)run_ok(*SystemToolRunner::shared(), Command("ip", {"netns", "del", live_ns}));
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    if (dead_left)
        (void)run_ok(*SystemToolRunner::shared(), Command("ip", {"netns", "del", dead_ns}));
}

}  // namespace
}  // namespace vq::usernat

namespace vq::usernat {
namespace {

// A flow costs no thread: with the system refusing every new thread, datagrams and
// connections still become flows. The child process builds its NAT as root, then
// becomes a user whose process limit is zero, so every new thread fails. The fork comes
// before any thread of the test starts (ThreadSanitizer cannot follow a process forked
// with threads running); the NAT accepts the connection in its own namespace, and the
// destination refuses the real one, so no server is needed there.
TEST_F(UsernatNetns, NewFlowsNeedNoThreadOfTheirOwn) {
    SockAddr at = kServer4.with_port(7010);
    // Named after this process, which outlives the child and removes it.
    const std::string nat_ns = vq::test::netns_name("nat");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::mutex mu;
        std::vector<Packet> replies;
        std::vector<std::string> lines;
        EngineOptions o;
        o.namespace_name = nat_ns;
        auto nat = UserNat::start(
            [&](Packet p) {
                std::lock_guard g(mu);
                replies.push_back(std::move(p));
            },
            [&](const std::string& l) {
                std::lock_guard g(mu);
                lines.push_back(l);
            },
            o);
        if (!nat) _exit(10);
        rlimit none{0, 0};
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(11);
        auto line_seen = [&](const std::string& text) {
            return vq::test::wait_until([&] {
                std::lock_guard g(mu);
                return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                    return l.find(text) != std::string::npos;
                });
            });
        };
        // A reply to `client` with all of `flags`, once it has come.
        auto reply_seen = [&](const SockAddr& client, uint8_t flags) {
            Bytes out;
            vq::test::wait_until([&] {
                std::lock_guard g(mu);
                for (const auto& p : replies)
                    if (auto in = parse_intake(p);
                        in && in->key.dst == client && (in->tcp_flags & flags) == flags)
                        out = p;
                return !out.empty();
            });
            return out;
        };
        // A datagram: a flow, read by the engine itself.
        FlowKey u{addr("100.64.0.2:42000"), kServer4.with_port(7011), kFlowUdp};
        (*nat)->inject(udp_packet(u, {1}));
        if (!line_seen("usernat: UDP flow 100.64.0.2:42000")) _exit(12);
        if ((*nat)->stats().udp_flows != 1) _exit(13);
        // A connection: the namespace completes the handshake, the flow goes to a relay
        // thread that was there before, and the refused real connection ends it with a
        // FIN to the client.
        FlowKey k{addr("100.64.0.2:42001"), at, kFlowTcp};
        (*nat)->inject(syn_packet(k, 100));
        Bytes synack = reply_seen(k.src, kTcpSyn | kTcpAck);
        if (synack.empty()) _exit(14);
        Bytes ack = tcp_segment(k, kTcpAck, 101);
        put32(ack, 8,
              ((uint32_t(synack[24]) << 24) | (uint32_t(synack[25]) << 16) |
               (uint32_t(synack[26]) << 8) | synack[27]) +
                  1);
        (*nat)->inject(ip_packet(k, kProtoTcp, ack));
        if (!line_seen("usernat: TCP flow 100.64.0.2:42001")) _exit(15);
        if (reply_seen(k.src, kTcpFin).empty()) _exit(16);
        // The engine still runs.
        uint64_t passes = (*nat)->stats().passes;
        (*nat)->inject({});
        if (!vq::test::wait_until([&] { return (*nat)->stats().passes > passes; })) _exit(17);
        _exit(0);  // the namespace is the parent's to remove: this user may not
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    (void)run_ok(*SystemToolRunner::shared(), Command("ip", {"netns", "del", nat_ns}));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vq::usernat
