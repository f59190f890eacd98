#include "vq/common/sockaddr.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unordered_set>

using vq::net::SockAddr;

TEST(SockAddr, ParseAndFormatRoundTrip) {
    struct Case {
        const char* in;
        int family;
        uint16_t port;
        const char* out;
    } cases[] = {
        {"1.2.3.4:5", AF_INET, 5, "1.2.3.4:5"},
        {"0.0.0.0:0", AF_INET, 0, "0.0.0.0:0"},
        {"255.255.255.255:65535", AF_INET, 65535, "255.255.255.255:65535"},
        {"[2001:db8::1]:51820", AF_INET6, 51820, "[2001:db8::1]:51820"},
        {"[::ffff:192.0.2.7]:9", AF_INET6, 9, "[::ffff:192.0.2.7]:9"},
        {"[fe80::1%7]:3478", AF_INET6, 3478, "[fe80::1%7]:3478"},
    };
    for (const auto& c : cases) {
        auto a = SockAddr::parse(c.in);
        ASSERT_TRUE(a) << c.in;
        EXPECT_EQ(a->family(), c.family) << c.in;
        EXPECT_EQ(a->port(), c.port) << c.in;
        EXPECT_EQ(a->to_string(), c.out) << c.in;
        EXPECT_EQ(SockAddr::parse(a->to_string()), a) << c.in;
    }
}

TEST(SockAddr, RejectsMalformedText) {
    for (const char* bad :
         {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "1.2.3:5", "01.2.3.4x:5",
          "host.example:5", "2001:db8::1:5", "[2001:db8::1]", "[2001:db8::1]5", "[zz::1]:5",
          "[::1]:5x", "1.2.3.4:+5", " 1.2.3.4:5", "[fe80::1%]:5", "[fe80::1%nosuchif0]:5"}) {
        EXPECT_FALSE(SockAddr::parse(bad)) << bad;
    }
}

TEST(SockAddr, ParseIpAndAccessors) {
    auto a = SockAddr::parse_ip("192.0.2.7", 80);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->v4_host(), 0xC0000207u);
    EXPECT_EQ(a->ip_string(), "192.0.2.7");
    auto b = SockAddr::parse_ip("[2001:db8::2]", 1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ip_string(), "2001:db8::2");
    EXPECT_EQ(SockAddr::parse_ip("::1")->is_loopback(), true);
    EXPECT_TRUE(SockAddr::parse_ip("::ffff:1.2.3.4")->is_v4_mapped());
    EXPECT_FALSE(SockAddr::parse_ip("1.2.3.4:5"));
    EXPECT_EQ(a->with_port(9).to_string(), "192.0.2.7:9");
    EXPECT_TRUE(SockAddr().empty());
    EXPECT_EQ(SockAddr().to_string(), "");
}

TEST(SockAddr, EqualityCoversFlowAndScope) {
    auto base = *SockAddr::parse("[2001:db8::1]:5");
    auto flow = SockAddr::v6(base.v6_addr(), 5, 7, 0);
    auto scope = SockAddr::v6(base.v6_addr(), 5, 0, 3);
    EXPECT_NE(base, flow);
    EXPECT_NE(base, scope);
    EXPECT_EQ(base, SockAddr::v6(base.v6_addr(), 5));
    EXPECT_NE(*SockAddr::parse("1.2.3.4:5"), *SockAddr::parse("1.2.3.4:6"));
    EXPECT_NE(*SockAddr::parse("1.2.3.4:5"), *SockAddr::parse("[::ffff:1.2.3.4]:5"));
    std::unordered_set<SockAddr> set{base, flow, scope, base};
    EXPECT_EQ(set.size(), 3u);
}

TEST(SockAddr, WorksWithSocketCalls) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    auto any = *SockAddr::parse("127.0.0.1:0");
    ASSERT_EQ(::bind(fd, any.sa(), any.len()), 0);
    auto local = vq::net::local_address(fd);
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->is_loopback());
    EXPECT_NE(local->port(), 0);
    ::close(fd);
    EXPECT_FALSE(vq::net::local_address(-1));
    sockaddr_in tiny{};
    tiny.sin_family = AF_INET;
    EXPECT_FALSE(SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&tiny), 4));
}
