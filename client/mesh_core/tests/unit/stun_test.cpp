#include "ice/stun.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

using namespace vq;
using namespace vq::ice;
using vq::net::SockAddr;
using K = StunError::Kind;
using Bytes = std::vector<uint8_t>;

namespace {

const TransactionId kTid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A Binding response: `type`, the attributes as given, the length field counting them
// (or `len_override`).
Bytes message(uint16_t type, const Bytes& attrs, const TransactionId& tid = kTid,
              int len_override = -1) {
    Bytes b;
    put16(b, type);
    put16(b, len_override >= 0 ? static_cast<uint16_t>(len_override)
                               : static_cast<uint16_t>(attrs.size()));
    b.insert(b.end(), {0x21, 0x12, 0xA4, 0x42});
    b.insert(b.end(), tid.begin(), tid.end());
    b.insert(b.end(), attrs.begin(), attrs.end());
    return b;
}

Bytes attr(uint16_t type, const Bytes& value, bool pad = true) {
    Bytes b;
    put16(b, type);
    put16(b, static_cast<uint16_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    while (pad && b.size() % 4) b.push_back(0);
    return b;
}

Bytes xor_v4(const SockAddr& a) {
    uint32_t ip = a.v4_host() ^ kStunMagicCookie;
    uint16_t port = a.port() ^ 0x2112;
    return {0,
            1,
            uint8_t(port >> 8),
            uint8_t(port),
            uint8_t(ip >> 24),
            uint8_t(ip >> 16),
            uint8_t(ip >> 8),
            uint8_t(ip)};
}

Bytes xor_v6(const SockAddr& a, const TransactionId& tid) {
    uint16_t port = a.port() ^ 0x2112;
    Bytes v = {0, 2, uint8_t(port >> 8), uint8_t(port)};
    uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
    std::copy(tid.begin(), tid.end(), mask + 4);
    auto ip = a.v6_addr();
    for (int i = 0; i < 16; ++i) v.push_back(ip.s6_addr[i] ^ mask[i]);
    return v;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

SockAddr addr(const char* s) {
    return *SockAddr::parse(s);
}

}  // namespace

TEST(StunParse, MappedAddresses) {
    auto v4 = addr("203.0.113.9:40000");
    auto v6 = addr("[2001:db8::42]:51820");
    auto software = attr(0x8022, {'c', 'o', 't'});  // padded to 4
    auto mapped = attr(kAttrMappedAddress, {0, 1, 0, 1, 1, 1, 1, 1});
    struct Case {
        const char* name;
        Bytes msg;
        SockAddr want;
    } cases[] = {
        {"v4", message(kBindingSuccess, attr(kAttrXorMappedAddress, xor_v4(v4))), v4},
        {"v6", message(kBindingSuccess, attr(kAttrXorMappedAddress, xor_v6(v6, kTid))), v6},
        {"after others",
         message(kBindingSuccess, cat({mapped, software, attr(kAttrXorMappedAddress, xor_v4(v4))})),
         v4},
        {"first wins",
         message(kBindingSuccess, cat({attr(kAttrXorMappedAddress, xor_v4(v4)),
                                       attr(kAttrXorMappedAddress, xor_v4(addr("1.1.1.1:1")))})),
         v4},
        {"long value",
         message(kBindingSuccess, attr(kAttrXorMappedAddress, cat({xor_v4(v4), {9, 9, 9, 9}}))),
         v4},
    };
    for (const auto& c : cases) {
        auto got = parse_binding_response(c.msg);
        ASSERT_TRUE(got) << c.name << ": " << got.error().debug_text();
        EXPECT_EQ(*got, c.want) << c.name;
    }
    // Bytes after the message length are not looked at.
    auto trailing = message(kBindingSuccess, attr(kAttrXorMappedAddress, xor_v4(v4)));
    trailing.insert(trailing.end(), {0xde, 0xad});
    EXPECT_EQ(*parse_binding_response(trailing), v4);
}

TEST(StunParse, Errors) {
    auto v4 = addr("203.0.113.9:40000");
    auto good = message(kBindingSuccess, attr(kAttrXorMappedAddress, xor_v4(v4)));
    Bytes bad_cookie = good;
    bad_cookie[4] = 0;
    Bytes truncated(good.begin(), good.end() - 1);
    struct Case {
        const char* name;
        Bytes msg;
        StunError want;
    } cases[] = {
        {"empty", {}, {K::TooShort}},
        {"19 bytes", Bytes(good.begin(), good.begin() + 19), {K::TooShort}},
        {"cookie", bad_cookie, {K::NotAStunMessage}},
        {"error response", message(0x0111, {}), {K::UnexpectedMessageType, 273}},
        {"request", message(kBindingRequest, {}), {K::UnexpectedMessageType, 1}},
        {"length beyond data", truncated, {K::TooShort}},
        {"no attributes", message(kBindingSuccess, {}), {K::NoMappedAddress}},
        {"length below 4", message(kBindingSuccess, {0, 0, 0}, kTid, 3), {K::NoMappedAddress}},
        {"only MAPPED-ADDRESS",
         message(kBindingSuccess, attr(kAttrMappedAddress, {0, 1, 0, 80, 1, 2, 3, 4})),
         {K::NoMappedAddress}},
        {"xor v4 with 4-byte value",
         message(kBindingSuccess, attr(kAttrXorMappedAddress, {0, 1, 0, 80})),
         {K::TooShort}},
        {"xor value under 4",
         message(kBindingSuccess, attr(kAttrXorMappedAddress, {0, 1})),
         {K::TooShort}},
        {"xor v6 short",
         message(kBindingSuccess, attr(kAttrXorMappedAddress, Bytes{0, 2, 0, 80, 1, 2, 3, 4})),
         {K::TooShort}},
        {"family 3",
         message(kBindingSuccess, attr(kAttrXorMappedAddress, {0, 3, 0, 80, 1, 2, 3, 4})),
         {K::NoMappedAddress}},
        {"attribute runs past data",
         message(kBindingSuccess, {0x00, 0x20, 0x00, 0x40, 0, 1, 0, 0}),
         {K::TooShort}},
    };
    for (const auto& c : cases) {
        auto got = parse_binding_response(c.msg);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.want) << c.name << ": " << got.error().debug_text();
    }
    EXPECT_EQ((StunError{K::UnexpectedMessageType, 273}).debug_text(),
              "UnexpectedMessageType(273)");
}

TEST(StunParse, ErrorTexts) {
    EXPECT_EQ(GatherError::io("boom").display(), "candidate_gatherer: io error: boom");
    EXPECT_EQ(GatherError::from_stun({K::NoMappedAddress}).display(),
              "candidate_gatherer: NoMappedAddress");
    EXPECT_EQ(GatherError::from_stun({K::UnexpectedMessageType, 273}).display(),
              "candidate_gatherer: UnexpectedMessageType(273)");
    EXPECT_EQ(GatherError::timeout().display(),
              "candidate_gatherer: no response from STUN server (timeout)");
}

TEST(StunRequest, HeaderAndFreshIds) {
    auto req = build_binding_request(kTid);
    Bytes want = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(Bytes(req.begin(), req.end()), want);
    EXPECT_EQ(transaction_id_of(req), kTid);
    EXPECT_FALSE(transaction_id_of(Bytes(19, 0)));
    EXPECT_NE(new_transaction_id(), new_transaction_id());
}

TEST(StunServers, EnvironmentOverride) {
    const char* old = std::getenv("CORVANE_STUN_SERVERS");
    std::string saved = old ? old : "";
    ::setenv("CORVANE_STUN_SERVERS", " 10.0.0.1:3478, [fd00::1]:19302 ,,", 1);
    EXPECT_EQ(stun_servers(), (std::vector<std::string>{"10.0.0.1:3478", "[fd00::1]:19302"}));
    ::setenv("CORVANE_STUN_SERVERS", "", 1);
    EXPECT_EQ(stun_servers(), default_stun_servers());
    ASSERT_EQ(default_stun_servers().size(), 2u);
    EXPECT_TRUE(default_stun_servers()[0].ends_with(":19302"));
    EXPECT_TRUE(default_stun_servers()[1].ends_with(":3478"));
    if (old)
        ::setenv("CORVANE_STUN_SERVERS", saved.c_str(), 1);
    else
        ::unsetenv("CORVANE_STUN_SERVERS");
}

// ---- queries against a scripted server on loopback ----

namespace {

struct Udp {
    int fd = -1;
    explicit Udp(const char* bind_to) {
        auto a = addr(bind_to);
        fd = ::socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd, a.sa(), a.len()), 0) << bind_to;
    }
    ~Udp() { ::close(fd); }
    SockAddr local() const { return *net::local_address(fd); }
};

// Receives one request on `server` and answers it as `script` says.
enum class Reply { FromStranger, ForeignTid, Good, ErrorResponse };

std::thread scripted_server(Udp& server, Udp& stranger, std::vector<Reply> script,
                            SockAddr reported) {
    return std::thread([&server, &stranger, script, reported] {
        uint8_t buf[1500];
        SockAddr from;
        socklen_t len = SockAddr::capacity();
        ssize_t n = ::recvfrom(server.fd, buf, sizeof buf, 0, from.sa(), &len);
        if (n != 20) return;
        TransactionId tid;
        std::copy(buf + 8, buf + 20, tid.begin());
        for (Reply r : script) {
            Bytes msg;
            int fd = server.fd;
            TransactionId foreign = tid;
            foreign[0] ^= 0xff;
            switch (r) {
                case Reply::FromStranger:
                    fd = stranger.fd;
                    msg = message(kBindingSuccess,
                                  attr(kAttrXorMappedAddress, xor_v4(addr("6.6.6.6:6"))), tid);
                    break;
                case Reply::ForeignTid:
                    msg = message(kBindingSuccess,
                                  attr(kAttrXorMappedAddress, xor_v4(addr("7.7.7.7:7"))), foreign);
                    break;
                case Reply::Good:
                    msg = message(kBindingSuccess,
                                  attr(kAttrXorMappedAddress,
                                       reported.is_v4() ? xor_v4(reported) : xor_v6(reported, tid)),
                                  tid);
                    break;
                case Reply::ErrorResponse:
                    msg = message(0x0111, {}, tid);
                    break;
            }
            ::sendto(fd, msg.data(), msg.size(), 0, from.sa(), from.len());
        }
    });
}

}  // namespace

TEST(StunQuery, IgnoresStrangersAndForeignTransactionIds) {
    Udp client("127.0.0.1:0"), server("127.0.0.1:0"), stranger("127.0.0.1:0");
    auto reported = addr("198.51.100.4:61000");
    auto t = scripted_server(server, stranger,
                             {Reply::FromStranger, Reply::ForeignTid, Reply::Good}, reported);
    auto got = query_stun_server(client.fd, server.local().to_string(), std::chrono::seconds(20));
    t.join();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, reported);
}

TEST(StunQuery, OnlyForeignAnswersTimeOut) {
    Udp client("127.0.0.1:0"), server("127.0.0.1:0"), stranger("127.0.0.1:0");
    auto t = scripted_server(server, stranger, {Reply::FromStranger, Reply::ForeignTid}, {});
    auto got =
        query_stun_server(client.fd, server.local().to_string(), std::chrono::milliseconds(300));
    t.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, GatherError::Kind::Timeout);
}

TEST(StunQuery, ErrorResponseIsAStunError) {
    Udp client("127.0.0.1:0"), server("127.0.0.1:0"), stranger("127.0.0.1:0");
    auto t =
        scripted_server(server, stranger, {Reply::ErrorResponse, Reply::Good}, addr("1.2.3.4:5"));
    auto got = query_stun_server(client.fd, server.local().to_string(), std::chrono::seconds(20));
    t.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "candidate_gatherer: UnexpectedMessageType(273)");
}

TEST(StunQuery, Ipv6ServerAndIpv6Mapping) {
    Udp client("[::1]:0"), server("[::1]:0"), stranger("[::1]:0");
    auto reported = addr("[2001:db8::7]:4000");
    auto t = scripted_server(server, stranger, {Reply::Good}, reported);
    auto got = query_stun_server(client.fd, server.local().to_string(), std::chrono::seconds(20));
    t.join();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, reported);
}

TEST(StunQuery, ResolutionAndSendErrors) {
    Udp client("127.0.0.1:0");
    struct Case {
        const char* server;
        const char* prefix;
    } cases[] = {
        {"no-port", "candidate_gatherer: io error: invalid socket address"},
        {"127.0.0.1:99999", "candidate_gatherer: io error: invalid socket address"},
        // An IPv6 destination from an IPv4 socket cannot be sent to.
        {"[::1]:3478", "candidate_gatherer: io error: "},
    };
    for (const auto& c : cases) {
        auto got = query_stun_server(client.fd, c.server, std::chrono::milliseconds(200));
        ASSERT_FALSE(got) << c.server;
        EXPECT_EQ(got.error().kind, GatherError::Kind::Io) << c.server;
        EXPECT_TRUE(got.error().display().starts_with(c.prefix)) << got.error().display();
    }
}

TEST(StunQuery, SilentServerTimesOut) {
    Udp client("127.0.0.1:0"), silent("127.0.0.1:0");
    auto got =
        query_stun_server(client.fd, silent.local().to_string(), std::chrono::milliseconds(100));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, GatherError::Kind::Timeout);
}
