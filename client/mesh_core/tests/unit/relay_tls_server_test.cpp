// The TCP 443 relay server on loopback, spoken to by real TLS clients: our own, curl and
// openssl s_client. Time that rules decide on (the head deadline, the idle limit, the
// log limit) comes from an injected clock; one case waits the real 15 s.
#include "wireguard/relay/relay_tls_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "data_plane/rig.h"
#include "testutil.h"
#include "wireguard/data_plane/maintenance.h"
#include "wireguard/noise/crypto.h"
#include "wireguard/relay/http_upgrade.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/relay/relay_tcp443.h"
#include "wireguard/relay/relay_tls.h"
#include "wireguard/relay/tls_stream.h"
#include "wireguard/udp_socket.h"

namespace vq::wg {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using tls::TlsStream;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// From 127.0.0.1, or from another loopback address: a stranger of its own.
int tcp_connect(uint16_t port, const char* from = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &b.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

class TlsServer : public ::testing::Test {
  protected:
    TlsServer() {
        if (sodium_init() < 0) std::abort();
        reset_log_rate_limit();
        relay_priv_ = rig::random_key();
        a_priv_ = rig::random_key();
        b_priv_ = rig::random_key();
        a_ = noise::x25519_public_from_private(a_priv_);
        b_ = noise::x25519_public_from_private(b_priv_);
        table_->set_static_key(relay_priv_, clock_->now());
        RelayAllowlist list;
        list.own = {a_, b_};
        table_->set_allowlist(list);
    }
    // Every connection ends with its test: none logs into the next one.
    ~TlsServer() override {
        if (server_) {
            EXPECT_TRUE(wait_idle());
        }
    }

    void start(RelayTlsTimings timings = {}, std::function<void(RelayTlsConn&)> handler = {},
               RelayAdmissionLimits limits = {}, bool gso = false) {
        auto cert = generate_relay_cert();
        ASSERT_TRUE(cert);
        RelayTlsShared sh;
        sh.table_mu = mu_;
        sh.table = table_;
        sh.socket = *UdpSocket::bind_v4(0);
        sh.log = sink();
        sh.clock = clock_;
        sh.timings = timings;
        sh.limits = limits;
        sh.handler = std::move(handler);
        sh.accept = accept_;
        sh.gso = gso;
        auto s = RelayTlsServer::start(*SockAddr::parse("127.0.0.1:0"), std::move(*cert), sh);
        ASSERT_TRUE(s) << s.error().text;
        server_ = *s;
        port_ = server_->local_addr().port();
        ASSERT_TRUE(wait_line("relay_tls_server: 443 disguise listening on 127.0.0.1:" +
                              std::to_string(port_)));
    }
    // Connection threads may log after the test is over: the lines outlive it.
    std::function<void(const std::string&)> sink() {
        return [log = log_](const std::string& line) {
            std::lock_guard g(log->mu);
            log->lines.push_back(line);
        };
    }
    size_t count(const std::string& part) {
        std::lock_guard g(log_->mu);
        size_t n = 0;
        for (const auto& l : log_->lines) n += l.find(part) != std::string::npos;
        return n;
    }
    bool wait_line(const std::string& part, size_t n = 1) {
        return vq::test::wait_until([&] { return count(part) >= n; });
    }
    bool wait_idle() {
        return vq::test::wait_until([&] { return server_->active_connections() == 0; });
    }

    // A TLS client pinned to the running server.
    std::unique_ptr<TlsStream> client(const char* from = nullptr) {
        auto ctx = build_pinned_config(server_->pin());
        if (!ctx) return nullptr;
        {
            std::lock_guard g(ctxs_mu_);
            ctxs_.push_back(*ctx);
        }
        int fd = tcp_connect(port_, from);
        if (fd < 0) return nullptr;
        auto s = TlsStream::create(tls::Fd(fd), ctx->get(), TlsStream::Role::Client);
        return s ? std::move(*s) : nullptr;
    }
    static bool send(TlsStream& s, const Bytes& b) { return s.write_all(b, 10s).has_value(); }
    // Reads exactly n bytes, or fewer when the stream ends.
    static Bytes read_n(TlsStream& s, size_t n) {
        Bytes out;
        uint8_t buf[8192];
        auto until = std::chrono::steady_clock::now() + 20s;
        while (out.size() < n && std::chrono::steady_clock::now() < until) {
            auto r = s.read(std::span(buf, std::min(sizeof buf, n - out.size())), 200ms);
            if (r.got == TlsStream::Got::Data) out.insert(out.end(), buf, buf + r.n);
            if (r.got == TlsStream::Got::Eof || r.got == TlsStream::Got::Failed) break;
        }
        return out;
    }
    static bool ends(TlsStream& s) {
        uint8_t buf[256];
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            auto r = s.read(buf, 200ms);
            if (r.got == TlsStream::Got::Eof || r.got == TlsStream::Got::Failed) return true;
        }
        return false;
    }
    // A client in the relay stream, registered with its key through the challenge.
    std::unique_ptr<TlsStream> registered(const Key32& priv, const Key32& pub,
                                          const char* from = nullptr) {
        auto s = client(from);
        if (!s || !enter_stream(*s, priv, pub)) return nullptr;
        return s;
    }
    // Asks for the upgrade on `s` and registers the key through the challenge.
    bool enter_stream(TlsStream& s, const Key32& priv, const Key32& pub) {
        auto reg = relay::registration_frame(relay::Key(pub));
        Bytes head = bytes(http::upgrade_request("/vq-relay", "localhost"));
        head.insert(head.end(), reg.begin(), reg.end());
        // The registration rides in the head's packet and is answered at once.
        if (!send(s, head)) return false;
        std::string ok = http::switching_response("vq-relay");
        if (text(read_n(s, ok.size())) != ok) return false;
        Bytes challenge = read_n(s, relay::kChallengeLen);
        relay::RegistrationProver prover(priv);
        auto proof = prover.answer(challenge);
        if (!proof || !send(s, Bytes(proof->begin(), proof->end()))) return false;
        return vq::test::wait_until([&] {
            vq::MutexLock g(*mu_);
            return table_->entry(pub) != nullptr;
        });
    }
    bool in_table(const Key32& k) {
        vq::MutexLock g(*mu_);
        return table_->entry(k) != nullptr;
    }

    std::function<int(int, sockaddr*, socklen_t*)> accept_;  // the server's, when set
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<vq::Mutex> mu_ = std::make_shared<vq::Mutex>();
    std::shared_ptr<RelayForwarding> table_ = std::make_shared<RelayForwarding>();
    Key32 relay_priv_, a_priv_, b_priv_, a_, b_;
    std::shared_ptr<RelayTlsServer> server_;
    uint16_t port_ = 0;
    std::mutex ctxs_mu_;
    std::vector<tls::SslCtx> ctxs_;
    struct Lines {
        std::mutex mu;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Lines> log_ = std::make_shared<Lines>();
};

TEST_F(TlsServer, StrangersGetTheStockNotFoundPage) {
    start();
    std::ifstream f(vq::test::source_path("client/mesh_core/tests/unit/data/relay_404.golden"),
                    std::ios::binary);
    std::string golden((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(golden.size(), 252u);
    std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/index.html";
    EXPECT_EQ(run("curl -sk --http1.1 -i '" + url + "' 2>/dev/null"), golden);
    EXPECT_EQ(run("printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' | openssl s_client -quiet "
                  "-alpn http/1.1 -connect 127.0.0.1:" +
                  std::to_string(port_) + " 2>/dev/null"),
              golden);
    // Anything else that is not an upgrade: the same page.
    auto s = client();
    ASSERT_TRUE(s && send(*s, bytes("POST /vq-relay HTTP/1.1\r\nUpgrade : x\r\n\r\n")));
    EXPECT_EQ(text(read_n(*s, 1000)), golden);
    EXPECT_TRUE(wait_idle());
}

TEST_F(TlsServer, UpgradeInAnyCaseGetsThe101AndAKeylessStreamEndsAtTheProofDeadline) {
    start();
    auto s = client();
    ASSERT_TRUE(s && send(*s, bytes("PUT /anything HTTP/1.0\r\nUPGRADE: x\r\n\r\n")));
    std::string want =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n";
    EXPECT_EQ(text(read_n(*s, want.size())), want);
    EXPECT_EQ(SSL_get_version(s->ssl()), std::string("TLSv1.3"));
    const unsigned char* alpn = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(s->ssl(), &alpn, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), len), "http/1.1");

    // A byte now and then kept such a stranger under the idle rule for good; without a
    // proven key it goes at the proof deadline, and only the minute's line tells of it.
    Bytes dribble = {0x86};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(send(*s, dribble));
        clock_->advance(1s);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(server_->active_connections(), 1u);
    EXPECT_TRUE(vq::test::wait_until([&] {
        if (count("proved no relay key — closed after") == 1) return true;
        clock_->advance(500ms);
        return false;
    }));
    EXPECT_TRUE(ends(*s));
    EXPECT_EQ(count("entered the relay stream"), 0u);
    EXPECT_EQ(count("relay_tls_server: conn"), 1u);
    EXPECT_TRUE(wait_idle());
}

TEST_F(TlsServer, ProvenClientsRelayToEachOther) {
    start();
    // A bare registration gets a challenge but registers nothing.
    auto a = registered(a_priv_, a_);
    auto b = registered(b_priv_, b_);
    ASSERT_TRUE(a && b);
    Bytes payload = bytes("wireguard datagram");
    ASSERT_TRUE(send(*a, relay::send_frame(relay::Key(b_), payload)));
    Bytes want = relay::recv_frame(relay::Key(a_), payload);
    EXPECT_EQ(read_n(*b, want.size()), want);

    // A send before its sender proved itself goes nowhere; a plain 0x81 alone registers
    // nothing.
    auto c = client();
    Bytes head = bytes(http::upgrade_request("/vq-relay", "localhost"));
    auto reg = relay::registration_frame(relay::Key(b_));
    head.insert(head.end(), reg.begin(), reg.end());
    Bytes spoof = relay::send_frame(relay::Key(a_), bytes("spoof"));
    head.insert(head.end(), spoof.begin(), spoof.end());
    ASSERT_TRUE(c && send(*c, head));
    Bytes ping = relay::send_frame(relay::Key(a_), bytes("ping"));
    ASSERT_TRUE(send(*b, ping));
    EXPECT_EQ(read_n(*a, 4 + relay::kMinKeyedFrame),
              relay::recv_frame(relay::Key(b_), bytes("ping")));
    {
        vq::MutexLock g(*mu_);
        const auto* e = table_->entry(b_);
        ASSERT_TRUE(e);
        EXPECT_TRUE(std::holds_alternative<TcpSink>(e->sink));
    }
    b.reset();
    // B's connection ends: its registration goes.
    EXPECT_TRUE(vq::test::wait_until([&] { return !in_table(b_); }));
}

TEST_F(TlsServer, BurstOfFramesReachesAUdpClientWholeAndInOrder) {
    // Frames that arrive together are forwarded together, in runs of one size; every
    // one must still leave as its own datagram, in the order sent, segmented or not.
    for (bool gso : {false, true}) {
        SCOPED_TRACE(gso ? "segmented runs" : "one datagram per send");
        server_.reset();
        start({}, {}, {}, gso);
        int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto any = *SockAddr::parse("127.0.0.1:0");
        ASSERT_EQ(::bind(udp, any.sa(), any.len()), 0);
        int big = 4 << 20;
        ::setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        timeval tv{5, 0};
        ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto b_addr = *vq::net::local_address(udp);
        {
            std::lock_guard g(*mu_);
            table_->register_udp(b_, b_addr, clock_->now());
        }
        auto a = registered(a_priv_, a_);
        ASSERT_TRUE(a);
        // Runs of equal sizes broken by shorter and longer ones, all in one write.
        std::vector<Bytes> payloads;
        Bytes burst;
        for (size_t i = 0; i < 300; ++i) {
            size_t n = i % 50 == 49 ? 100 : (i % 70 == 69 ? 1400 : 1200);
            Bytes p(n, static_cast<uint8_t>(i));
            p[0] = static_cast<uint8_t>(i >> 8);
            Bytes f = relay::send_frame(relay::Key(b_), p);
            burst.insert(burst.end(), f.begin(), f.end());
            payloads.push_back(std::move(p));
        }
        ASSERT_TRUE(send(*a, burst));
        uint8_t buf[2048];
        for (size_t i = 0; i < payloads.size(); ++i) {
            ssize_t n = ::recv(udp, buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << "datagram " << i;
            Bytes want = relay::recv_frame(relay::Key(a_), payloads[i]);
            ASSERT_EQ(Bytes(buf, buf + n), want) << "datagram " << i;
        }
        ::close(udp);
        a.reset();
        EXPECT_TRUE(wait_idle());
    }
}

TEST_F(TlsServer, LargestFrameIsTakenOneMoreEndsTheConnectionAndItsRegistration) {
    start();
    auto a = registered(a_priv_, a_);
    ASSERT_TRUE(a);
    Bytes largest(5 + 65536, 0);
    largest[0] = 0x99;
    store_be32(largest.data() + 1, 65536);
    ASSERT_TRUE(send(*a, largest));
    // Still served: a send to itself comes back.
    ASSERT_TRUE(send(*a, relay::send_frame(relay::Key(a_), bytes("me"))));
    EXPECT_EQ(read_n(*a, relay::kMinKeyedFrame + 2),
              relay::recv_frame(relay::Key(a_), bytes("me")));
    Bytes over = {0x84, 0, 1, 0, 1};  // 65,537
    ASSERT_TRUE(send(*a, over));
    EXPECT_TRUE(ends(*a));
    EXPECT_TRUE(vq::test::wait_until([&] { return !in_table(a_); }));
    EXPECT_TRUE(wait_line("closed after"));
    EXPECT_TRUE(wait_idle());
}

TEST_F(TlsServer, OversizedFrameInTheHeadPacketEndsTheConnection) {
    start();
    auto s = client();
    Bytes head = bytes(http::upgrade_request("/vq-relay", "localhost"));
    Bytes over = {0x86, 0, 1, 0, 1};
    head.insert(head.end(), over.begin(), over.end());
    ASSERT_TRUE(s && send(*s, head));
    EXPECT_EQ(text(read_n(*s, 1000)), http::switching_response("vq-relay"));
    EXPECT_TRUE(wait_idle());
}

TEST_F(TlsServer, ClientThatOnlyReceivesIsDroppedAfterTwoMinutes) {
    start();
    auto a = registered(a_priv_, a_);
    auto b = registered(b_priv_, b_);
    ASSERT_TRUE(a && b);
    clock_->advance(119s);
    // B sends (and stays); A only receives.
    ASSERT_TRUE(send(*b, relay::send_frame(relay::Key(a_), bytes("1"))));
    EXPECT_EQ(read_n(*a, relay::kMinKeyedFrame + 1), relay::recv_frame(relay::Key(b_), bytes("1")));
    std::this_thread::sleep_for(200ms);  // B's frame is dispatched before time moves on
    clock_->advance(2s);
    EXPECT_TRUE(ends(*a));
    EXPECT_TRUE(wait_line("closed after 121s"));
    EXPECT_FALSE(in_table(a_));
    EXPECT_TRUE(in_table(b_));
}

TEST_F(TlsServer, ScannersLogOneLinePerMinute) {
    start();
    // One that closes before its head takes the minute's line; ten scanners after it
    // share that minute with it.
    int silent = tcp_connect(port_);
    ::close(silent);
    ASSERT_TRUE(wait_line("never entered the relay stream (closed before request head)"));
    for (int i = 0; i < 10; ++i) {
        auto s = client();
        ASSERT_TRUE(s && send(*s, bytes("GET / HTTP/1.1\r\nHost: scan\r\n\r\n")));
        EXPECT_EQ(read_n(*s, 1000).size(), http::not_found_response().size());
    }
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(count("was a non-upgrade request"), 0u);
    clock_->advance(59s);
    {
        auto s = client();
        ASSERT_TRUE(s && send(*s, bytes("GET / HTTP/1.1\r\n\r\n")));
        EXPECT_EQ(read_n(*s, 1000).size(), http::not_found_response().size());
    }
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(count("was a non-upgrade request"), 0u);
    clock_->advance(1s);
    auto s = client();
    ASSERT_TRUE(s && send(*s, bytes("\r\n\r\n")));
    EXPECT_EQ(read_n(*s, 1000).size(), http::not_found_response().size());
    EXPECT_TRUE(wait_line("was a non-upgrade request — answered the benign page"));
    EXPECT_EQ(count("relay_tls_server: conn"), 2u);
}

bool raise_fd_limit(rlim_t want) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < want) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, want);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    return lim.rlim_cur >= want;
}

// Whether the server closed the connection without sending a byte.
bool closed_silently(int fd) {
    char c;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::recv(fd, &c, 1, 0) == 0;
}

// How many of `fds` the server closed without a byte.
size_t closed_of(const std::vector<int>& fds) {
    size_t n = 0;
    for (int fd : fds) {
        char c;
        n += ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
    return n;
}

TEST_F(TlsServer, KeylessHoldersNeverLockOutAProvenDevice) {
    if (!raise_fd_limit(2048)) GTEST_SKIP() << "too few descriptors allowed";
    start();
    // 512 strangers from four addresses of one /24 hold what they can get: a few seats
    // each, and a few more for their network in all. Those that came later took over
    // the seats of those before them, which are closed once their hold has passed.
    const char* sources[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"};
    std::vector<int> held;
    for (int i = 0; i < 512; ++i) {
        int fd = tcp_connect(port_, sources[i % 4]);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    const RelayAdmissionLimits limits;
    const uint32_t seats = std::min(4 * limits.per_source, limits.per_network);
    // The seats' worth hold them; as many again as the pool has keep their sockets
    // through their hold, the rest were closed at once.
    ASSERT_TRUE(vq::test::wait_until(
        [&] { return closed_of(held) == held.size() - seats - limits.unproven; }));
    clock_->advance(limits.hold);
    ASSERT_TRUE(vq::test::wait_until([&] { return closed_of(held) == held.size() - seats; }));
    ASSERT_TRUE(vq::test::wait_until([&] { return server_->active_connections() == seats; }));
    // One more from a holder's address takes over a seat of their network: one of
    // theirs is closed, without a byte.
    held.push_back(tcp_connect(port_, sources[0]));
    ASSERT_GE(held.back(), 0);
    EXPECT_TRUE(vq::test::wait_until([&] { return closed_of(held) == held.size() - seats; }));

    // A device with a key gets in at once, from a network of its own, and relays.
    auto a = registered(a_priv_, a_, "127.0.1.2");
    ASSERT_TRUE(a);
    ASSERT_TRUE(send(*a, relay::send_frame(relay::Key(a_), bytes("me"))));
    EXPECT_EQ(read_n(*a, relay::kMinKeyedFrame + 2),
              relay::recv_frame(relay::Key(a_), bytes("me")));
    EXPECT_TRUE(wait_line("from 127.0.1.2:"));
    EXPECT_TRUE(wait_line("entered the relay stream (101 vq-relay)"));
    // A closed holder's thread counts itself out just after its socket closed.
    EXPECT_TRUE(vq::test::wait_until([&] { return server_->active_connections() == seats + 1; }))
        << server_->active_connections();
    for (int fd : held) ::close(fd);
    a.reset();
    EXPECT_TRUE(wait_idle());
}

TEST_F(TlsServer, UnprovenSeatsProvenSeatsAndTheirLimits) {
    RelayAdmissionLimits limits;
    limits.proven = 1;
    limits.unproven = 2;
    limits.per_source = 1;
    start({}, {}, limits);
    // The unproven pool: one seat per address, two in all. A second from the same
    // address takes over the first's seat; the first keeps its socket through its hold,
    // then is closed without a byte.
    int first = tcp_connect(port_, "127.0.0.20");
    ASSERT_TRUE(vq::test::wait_until([&] { return server_->active_connections() == 1; }));
    int second = tcp_connect(port_, "127.0.0.20");
    ASSERT_TRUE(vq::test::wait_until([&] { return server_->active_connections() == 2; }));
    clock_->advance(limits.hold);
    EXPECT_TRUE(closed_silently(first));
    ::close(first);
    ASSERT_TRUE(vq::test::wait_until([&] { return server_->active_connections() == 1; }));
    auto a = registered(a_priv_, a_, "127.0.0.21");
    ASSERT_TRUE(a);  // proven: its unproven seat is free again
    int other = tcp_connect(port_, "127.0.0.22");
    ASSERT_TRUE(vq::test::wait_until([&] { return server_->active_connections() == 3; }));
    // The unproven pool full: a newcomer takes the seat of the one that waited longest,
    // which is closed (its hold has passed).
    int newcomer = tcp_connect(port_, "127.0.0.23");
    ASSERT_GE(newcomer, 0);
    EXPECT_TRUE(closed_silently(second));
    ::close(second);
    ASSERT_TRUE(vq::test::wait_until([&] { return server_->active_connections() == 3; }));

    // Every proven seat taken: a second device that proves its key is let go, and the
    // first one goes on.
    ::close(other);
    ASSERT_TRUE(vq::test::wait_until([&] { return server_->active_connections() == 2; }));
    reset_log_rate_limit();  // the closed one took the minute's line
    auto b = client("127.0.0.24");
    ASSERT_TRUE(b);
    Bytes head = bytes(http::upgrade_request("/vq-relay", "localhost"));
    auto reg = relay::registration_frame(relay::Key(b_));
    head.insert(head.end(), reg.begin(), reg.end());
    ASSERT_TRUE(send(*b, head));
    ASSERT_EQ(read_n(*b, http::switching_response("vq-relay").size()).size(),
              http::switching_response("vq-relay").size());
    relay::RegistrationProver prover(b_priv_);
    auto proof = prover.answer(read_n(*b, relay::kChallengeLen));
    ASSERT_TRUE(proof && send(*b, Bytes(proof->begin(), proof->end())));
    EXPECT_TRUE(ends(*b));
    EXPECT_TRUE(wait_line("proved its key while every relay seat was taken — closed after 0s"));
    EXPECT_FALSE(in_table(b_));
    ASSERT_TRUE(send(*a, relay::send_frame(relay::Key(a_), bytes("me"))));
    EXPECT_EQ(read_n(*a, relay::kMinKeyedFrame + 2),
              relay::recv_frame(relay::Key(a_), bytes("me")));
    ::close(newcomer);
    a.reset();
    EXPECT_TRUE(wait_idle());
}

// The server tells a seat that its TLS handshake ended as soon as it did, before any
// request: with the unproven pool full, a newcomer takes the seat of a younger
// connection that has only sent bytes, not that of a device past its handshake, which
// asks for the upgrade later and proves its key.
TEST_F(TlsServer, ADevicePastItsTlsHandshakeOutlastsOneThatOnlySentBytes) {
    RelayAdmissionLimits limits;
    limits.unproven = 2;
    limits.hold = 0s;  // a seat taken over is shut at once
    struct Seats {
        std::mutex mu;
        std::vector<std::weak_ptr<RelayAdmission::Slot>> all;  // in accept order
    };
    auto seats = std::make_shared<Seats>();
    start(
        {},
        [seats](RelayTlsConn& c) {
            {
                std::lock_guard g(seats->mu);
                seats->all.push_back(c.slot);
            }
            handle_conn(c);
        },
        limits);
    auto progress_of_first = [&]() -> std::optional<RelayAdmission::Progress> {
        std::lock_guard g(seats->mu);
        auto first = seats->all.empty() ? nullptr : seats->all[0].lock();
        return first ? first->progress() : std::nullopt;
    };

    auto device = client("127.0.0.30");
    ASSERT_TRUE(device && device->write_all({}, 10s));  // TLS done, no request yet
    ASSERT_TRUE(vq::test::wait_until(
        [&] { return progress_of_first() == RelayAdmission::Progress::handshaken; }));
    int talker = tcp_connect(port_, "127.0.0.31");
    ASSERT_EQ(::send(talker, "\x16", 1, 0), 1);
    ASSERT_TRUE(vq::test::wait_until([&] { return server_->active_connections() == 2; }));
    int newcomer = tcp_connect(port_, "127.0.0.32");
    ASSERT_EQ(::send(newcomer, "\x16", 1, 0), 1);
    EXPECT_TRUE(closed_silently(talker));
    ASSERT_TRUE(enter_stream(*device, a_priv_, a_));
    EXPECT_TRUE(wait_line("entered the relay stream (101 vq-relay)"));
    ::close(talker);
    ::close(newcomer);
    device.reset();
    EXPECT_TRUE(wait_idle());
}

// Idle strangers from 21 addresses in as many networks fill the unproven pool and keep
// it full, dialling again whenever a seat is theirs to take: a device that sends its
// upgrade and proof at once still gets its session on its first dial.
TEST_F(TlsServer, StrangersFillingTheUnprovenPoolDoNotDelayAPinnedClient) {
    if (!raise_fd_limit(4096)) GTEST_SKIP() << "too few descriptors allowed";
    start();
    const RelayAdmissionLimits limits;
    std::vector<std::string> sources;
    for (int i = 0; i < 21; ++i) sources.push_back("127.0." + std::to_string(40 + i) + ".9");
    std::atomic<bool> done{false};
    std::atomic<uint64_t> dials{0};
    std::mutex held_mu;
    std::vector<int> held;
    // Each stranger keeps all its seats: a closed one is dialled again.
    auto stranger = [&](const std::string& from) {
        std::vector<int> mine;
        while (!done) {
            mine.erase(std::remove_if(mine.begin(), mine.end(),
                                      [&](int fd) {
                                          char c;
                                          if (::recv(fd, &c, 1, MSG_DONTWAIT) != 0) return false;
                                          ::close(fd);
                                          return true;
                                      }),
                       mine.end());
            while (mine.size() < limits.per_source && !done) {
                int fd = tcp_connect(port_, from.c_str());
                if (fd < 0) break;
                ++dials;
                mine.push_back(fd);
            }
            std::this_thread::sleep_for(5ms);
        }
        std::lock_guard g(held_mu);
        held.insert(held.end(), mine.begin(), mine.end());
    };
    std::vector<std::thread> strangers;
    for (const auto& from : sources) strangers.emplace_back(stranger, from);
    ASSERT_TRUE(
        vq::test::wait_until([&] { return server_->active_connections() >= limits.unproven; }));

    const auto dialled = std::chrono::steady_clock::now();
    auto a = registered(a_priv_, a_, "127.0.1.2");
    const auto in = std::chrono::steady_clock::now() - dialled;
    ASSERT_TRUE(a) << "refused while strangers held the unproven seats";
    ASSERT_TRUE(send(*a, relay::send_frame(relay::Key(a_), bytes("me"))));
    EXPECT_EQ(read_n(*a, relay::kMinKeyedFrame + 2),
              relay::recv_frame(relay::Key(a_), bytes("me")));
    std::printf(
        "[ figures ] session after %lld ms, %llu stranger dials\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(in).count()),
        static_cast<unsigned long long>(dials.load()));

    done = true;
    for (auto& t : strangers) t.join();
    for (int fd : held) ::close(fd);
    a.reset();
    EXPECT_TRUE(wait_idle());
}

TEST_F(TlsServer, FiveThousandKeylessUpgradesAddOnlyAFewLogLines) {
    start();
    std::atomic<int> upgraded{0};
    auto keyless = [&](const char* from) {
        int mine = 0;
        while (mine < 1250) {
            auto s = client(from);
            if (!s || !send(*s, bytes("GET / HTTP/1.1\r\nUpgrade: " + std::string(600, 'u') +
                                      "\r\n\r\n")))
                continue;  // refused a seat while its earlier ones were still ending
            if (read_n(*s, 16).size() != 16) continue;
            ++mine;
            if (++upgraded % 100 == 0) clock_->advance(3s);
        }
    };
    // Each from a network of its own, so that only the per-address cap paces them.
    std::vector<std::thread> strangers;
    for (const char* from : {"127.0.30.1", "127.0.31.1", "127.0.32.1", "127.0.33.1"})
        strangers.emplace_back(keyless, from);
    for (auto& t : strangers) t.join();
    ASSERT_EQ(upgraded.load(), 5000);
    ASSERT_TRUE(wait_idle());
    // 150 s of fake time: a line a minute at most, whatever the strangers sent.
    size_t lines = 0, bytes_logged = 0;
    {
        std::lock_guard g(log_->mu);
        for (const auto& l : log_->lines) {
            if (l.find("relay_tls_server: conn") == std::string::npos) continue;
            ++lines;
            bytes_logged += l.size();
        }
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 3u);
    EXPECT_LT(bytes_logged, 1000u);
}

TEST_F(TlsServer, IdsContinueAcrossServersAndAnIdleServerStopsQuickly) {
    start();
    auto id_of = [&](size_t nth) -> long {
        std::lock_guard g(log_->mu);
        std::regex re("conn ([0-9]+) from .* entered");
        size_t seen = 0;
        for (const auto& l : log_->lines) {
            std::smatch m;
            if (std::regex_search(l, m, re) && seen++ == nth) return std::stol(m[1]);
        }
        return -1;
    };
    auto enter = [&] { ASSERT_TRUE(registered(a_priv_, a_)); };
    enter();
    ASSERT_TRUE(wait_line("entered the relay stream", 1));
    ASSERT_TRUE(wait_idle());
    auto t0 = std::chrono::steady_clock::now();
    server_.reset();
    // One 200 ms pass of the accept loop, not the 15 s a connection may wait for its
    // request: the bound is loose, so a loaded machine does not fail it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    start();
    enter();
    ASSERT_TRUE(wait_line("entered the relay stream", 2));
    EXPECT_EQ(id_of(1), id_of(0) + 1);
}

TEST_F(TlsServer, ThrowingHandlerGivesOneLineAndTheCountReturns) {
    start({}, [](RelayTlsConn&) { throw std::runtime_error("boom"); });
    int fd = tcp_connect(port_);
    ASSERT_TRUE(
        wait_line("relay_tls_server: connection handler panicked — dropped (relay stays up)"));
    EXPECT_TRUE(wait_idle());
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
    EXPECT_EQ(count("panicked"), 1u);
}

// With no descriptor left, a queued connection cannot be taken and the listener stays
// readable: the accept loop pauses after each failed accept instead of spinning on it,
// and serves the connection once descriptors are free again.
TEST_F(TlsServer, WithNoDescriptorLeftTheAcceptLoopPausesAndThenServesAgain) {
    if (!vq::test::NoDescriptorsLeft::possible())
        GTEST_SKIP() << "a sanitizer's runtime needs descriptors";
    struct Calls {
        std::atomic<uint64_t> all{0}, no_descriptor{0};
    };
    auto calls = std::make_shared<Calls>();
    accept_ = [calls](int listener, sockaddr* from, socklen_t* len) {
        int fd = ::accept4(listener, from, len, SOCK_CLOEXEC);
        const int e = errno;
        calls->all.fetch_add(1);
        if (fd < 0 && (e == EMFILE || e == ENFILE)) calls->no_descriptor.fetch_add(1);
        errno = e;
        return fd;
    };
    auto served = std::make_shared<std::atomic<int>>(0);
    RelayTlsTimings timings;
    start(timings, [served](RelayTlsConn& c) {
        served->fetch_add(1);
        (void)::send(c.fd, "ok", 2, MSG_NOSIGNAL);
    });

    // The caller's socket is made first; the connection is queued once nothing is left.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    auto used_up = std::make_unique<vq::test::NoDescriptorsLeft>();
    ASSERT_TRUE(used_up->ok());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(vq::test::wait_until([&] { return calls->no_descriptor.load() >= 2; }));

    // A loop that waited on the readable listener would try thousands of times here; one
    // that pauses tries once per pause (fewer when the machine is busy).
    const uint64_t before = calls->all.load();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5 * timings.accept_pause);
    const uint64_t tries = calls->all.load() - before;
    const auto pauses = (std::chrono::steady_clock::now() - t0) / timings.accept_pause;
    EXPECT_LE(tries, uint64_t(pauses) + 2) << "accept tried " << tries << " times";
    EXPECT_GE(tries, 1u);
    EXPECT_EQ(served->load(), 0);

    used_up.reset();
    ASSERT_TRUE(vq::test::wait_until([&] { return served->load() == 1; }));
    char got[2] = {};
    ASSERT_EQ(::recv(fd, got, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(got, 2), "ok");
    ::close(fd);
    EXPECT_TRUE(wait_idle());
}

// The slow clients, each held to the head deadline.
class SlowClients : public TlsServer {
  protected:
    void expect_deadline(size_t n) {
        EXPECT_TRUE(wait_line("never entered the relay stream (request head deadline)", n));
        EXPECT_TRUE(wait_idle());
    }
};

TEST_F(SlowClients, SilentTcpAtTheRealFifteenSeconds) {
    clock_.reset();
    clock_ = std::make_shared<FakeClock>();
    // This one runs on real time.
    auto real = vq::SystemClock::shared();
    auto cert = generate_relay_cert();
    ASSERT_TRUE(cert);
    RelayTlsShared sh;
    sh.table_mu = mu_;
    sh.table = table_;
    sh.socket = *UdpSocket::bind_v4(0);
    sh.log = sink();
    sh.clock = real;
    auto s = RelayTlsServer::start(*SockAddr::parse("127.0.0.1:0"), std::move(*cert), sh);
    ASSERT_TRUE(s);
    server_ = *s;
    int fd = tcp_connect(server_->local_addr().port());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(vq::test::wait_until([&] { return count("request head deadline") == 1; }, 30s));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 14s);
    EXPECT_LT(took, 25s);
    EXPECT_TRUE(wait_idle());
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
}

// A ClientHello made by OpenSSL, to be trickled by hand.
Bytes client_hello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* rb = BIO_new(BIO_s_mem());
    BIO* wb = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rb, wb);
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);
    char* data = nullptr;
    long n = BIO_get_mem_data(wb, &data);
    Bytes out(data, data + n);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return out;
}

TEST_F(SlowClients, TrickledClientHelloAndTrickledHeadMeetTheDeadline) {
    RelayTlsTimings t;
    t.head_deadline = 3s;
    start(t);
    // The ClientHello, a byte every 100 ms: the deadline comes while it still trickles.
    {
        int fd = tcp_connect(port_);
        Bytes hello = client_hello();
        ASSERT_GT(hello.size(), 100u);
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            for (size_t i = 0; i < hello.size() && !done; ++i) {
                if (::send(fd, &hello[i], 1, MSG_NOSIGNAL) != 1) break;
                clock_->advance(100ms);
                std::this_thread::sleep_for(20ms);
            }
        });
        expect_deadline(1);
        done = true;
        trickle.join();
        ::close(fd);
    }
    reset_log_rate_limit();
    {
        auto s = client();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->write_all({}, 10s));  // TLS done
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            // Long enough to still trickle when a slow connection thread takes up its
            // deadline late.
            for (char c : std::string("GET / HTTP/1.1\r\nHost: slow.example\r\nX-Pad: ") +
                              std::string(300, 'a')) {
                if (done || !s->write_all(std::span(reinterpret_cast<const uint8_t*>(&c), 1), 1s))
                    break;
                clock_->advance(100ms);
                std::this_thread::sleep_for(20ms);
            }
        });
        expect_deadline(2);
        done = true;
        trickle.join();
    }
    // A silent one under the same deadline.
    reset_log_rate_limit();
    int fd = tcp_connect(port_);
    ASSERT_TRUE(vq::test::wait_until([&] { return server_->active_connections() == 1; }));
    // The connection's thread may take up its deadline after the count went up: the clock
    // moves on until the deadline has come.
    EXPECT_TRUE(vq::test::wait_until([&] {
        if (count("never entered the relay stream (request head deadline)") >= 3) return true;
        clock_->advance(100ms);
        return false;
    }));
    EXPECT_TRUE(wait_idle());
    ::close(fd);
}

}  // namespace
}  // namespace vq::wg

namespace vq::wg {
namespace {

TEST(RelayTlsForDataPlane, ListensOnAnySystemPortWithAFreshPinAndServesTheStateTable) {
    rig::LineLog log;
    DataPlaneState::Setup setup;
    setup.log = log.sink();
    setup.clock = vq::SystemClock::shared();
    auto st = rig::state(std::move(setup));
    auto first = start_relay_tls_server(st);
    ASSERT_TRUE(first) << first.error().text;
    auto server = *first;
    EXPECT_EQ(server->local_addr().ip_string(), "0.0.0.0");
    EXPECT_NE(server->local_addr().port(), 0);
    EXPECT_NE(server->local_addr().port(), 443);

    // A client pinned to this start gets in; the pin is the certificate the wire shows.
    auto ctx = build_pinned_config(server->pin());
    ASSERT_TRUE(ctx);
    auto s = TlsStream::create(tls::Fd(tcp_connect(server->local_addr().port())), ctx->get(),
                               TlsStream::Role::Client);
    ASSERT_TRUE(s);
    std::string req = http::upgrade_request("/vq-relay", "localhost");
    ASSERT_TRUE((*s)->write_all(bytes(req), 10s));
    auto answer = read_upgrade_response(**s, 10000ms);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(answer->upgraded);
    s->reset();
    // The connection threads log into this test's lines: they end before it does.
    auto idle = [](const std::shared_ptr<RelayTlsServer>& srv) {
        return vq::test::wait_until([&] { return srv->active_connections() == 0; });
    };
    EXPECT_TRUE(idle(server));

    // A restart has a new certificate: the old pin no longer gets in.
    Key32 old_pin = server->pin();
    server.reset();
    auto second = start_relay_tls_server(st);
    ASSERT_TRUE(second);
    EXPECT_NE((*second)->pin(), old_pin);
    auto old_ctx = build_pinned_config(old_pin);
    auto r =
        connect_stream(old_ctx->get(), "127.0.0.1", (*second)->local_addr().port(), "/vq-relay");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "relay 443 cert fingerprint does not match the pinned value");
    EXPECT_TRUE(idle(*second));
}

}  // namespace
}  // namespace vq::wg
