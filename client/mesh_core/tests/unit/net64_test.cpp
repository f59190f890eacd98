#include "net64/net64.h"

#include <gtest/gtest.h>
#include <unistd.h>

using vq::net::SockAddr;
using namespace vq;

namespace {

SockAddr addr(const char* s) {
    return *SockAddr::parse(s);
}

// The module's state is process-wide; every test leaves it as it found it.
struct Net64State : ::testing::Test {
    void TearDown() override {
        net64::set_dual_stack(false);
        net64::set_nat64_prefix(std::nullopt);
    }
};

}  // namespace

TEST_F(Net64State, NormalizeMapsV4MappedAndKeepsOthers) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"[::ffff:192.0.2.7]:51820", "192.0.2.7:51820"},
        {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
        {"192.0.2.7:51820", "192.0.2.7:51820"},
        {"[64:ff9b::c000:207]:5", "[64:ff9b::c000:207]:5"},  // no prefix in force
    };
    for (const auto& c : cases) EXPECT_EQ(net64::normalize(addr(c.in)), addr(c.out)) << c.in;
}

TEST_F(Net64State, NormalizeUsesActivePrefix) {
    net64::Nat64Prefix p{0x00, 0x64, 0xff, 0x9b};
    net64::set_nat64_prefix(p);
    EXPECT_EQ(net64::normalize(addr("[64:ff9b::c000:207]:5")), addr("192.0.2.7:5"));
    EXPECT_EQ(net64::normalize(addr("[64:ff9c::c000:207]:5")), addr("[64:ff9c::c000:207]:5"));
}

TEST_F(Net64State, WireIsIdentityOnIpv4Sockets) {
    for (const char* s : {"192.0.2.7:51820", "[2001:db8::1]:9"})
        EXPECT_EQ(net64::wire(addr(s)), addr(s));
}

TEST_F(Net64State, WireInDualStackMode) {
    net64::set_dual_stack(true);
    EXPECT_EQ(net64::wire(addr("192.0.2.7:51820")), addr("[::ffff:192.0.2.7]:51820"));
    EXPECT_EQ(net64::wire(addr("[2001:db8::1]:9")), addr("[2001:db8::1]:9"));
    net64::set_nat64_prefix(net64::Nat64Prefix{0x00, 0x64, 0xff, 0x9b});
    auto w = net64::wire(addr("192.0.2.7:51820"));
    EXPECT_EQ(w, addr("[64:ff9b::c000:207]:51820"));
    EXPECT_EQ(net64::normalize(w), addr("192.0.2.7:51820"));
    EXPECT_EQ(net64::wire_with(addr("192.0.2.7:1"), std::nullopt), addr("[::ffff:192.0.2.7]:1"));
}

TEST_F(Net64State, RefreshDoesNothingOnIpv4Sockets) {
    EXPECT_FALSE(net64::refresh_nat64());
}

TEST_F(Net64State, BindUdpReportsAddressInUse) {
    auto a = net64::bind_udp(0);
    ASSERT_TRUE(a) << a.error().text;
    auto port = net::local_address(*a)->port();
    EXPECT_FALSE(net64::is_dual_stack(*a));
    auto b = net64::bind_udp(port);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, ErrorKind::AddrInUse);
    EXPECT_NE(b.error().text.find("in use"), std::string::npos) << b.error().text;
    ::close(*a);
}

TEST_F(Net64State, DualStackBindIsIpv6AndSetsTheFlag) {
    auto fd = net64::bind_dual_stack(0);
    ASSERT_TRUE(fd) << fd.error().text;
    EXPECT_TRUE(net64::is_dual_stack(*fd));
    EXPECT_TRUE(net64::dual_stack_active());
    ::close(*fd);
}
