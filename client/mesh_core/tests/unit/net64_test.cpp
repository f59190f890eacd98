#include "net64/net64.h"

#include <gtest/gtest.h>
#include <unistd.h>

using vq::net::SockAddr;
using namespace vq;

namespace {

SockAddr addr(const char* s) {
    return *SockAddr::parse(s);
}

}  // namespace

TEST(Net64, NormalizeMapsV4MappedAndKeepsOthers) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"[::ffff:192.0.2.7]:51820", "192.0.2.7:51820"},
        {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
        {"192.0.2.7:51820", "192.0.2.7:51820"},
        {"[64:ff9b::c000:207]:5", "[64:ff9b::c000:207]:5"},  // a NAT64 form stays IPv6
    };
    for (const auto& c : cases) EXPECT_EQ(net64::normalize(addr(c.in)), addr(c.out)) << c.in;
}

TEST(Net64, WireIsIdentityOnIpv4Sockets) {
    for (const char* s : {"192.0.2.7:51820", "[2001:db8::1]:9"})
        EXPECT_EQ(net64::wire(addr(s)), addr(s));
}

TEST(Net64, BindUdpIsIpv4AndReportsAddressInUse) {
    auto a = net64::bind_udp(0);
    ASSERT_TRUE(a) << a.error().text;
    auto local = net::local_address(*a);
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->is_v4());
    EXPECT_EQ(local->ip_string(), "0.0.0.0");
    auto b = net64::bind_udp(local->port());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, ErrorKind::AddrInUse);
    EXPECT_NE(b.error().text.find("in use"), std::string::npos) << b.error().text;
    ::close(*a);
}
