// The caller rule as a table: source, the connection's own address, the interface it came
// in on and the setting, against this machine's addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>

#include "vq/common/caller_origin.h"
#include "vq/common/overlay.h"

namespace {

using vq::CallerOrigin;
using Kind = CallerOrigin::Kind;

in6_addr addr(const char* text) {
    in6_addr a{};
    if (inet_pton(AF_INET6, text, &a) == 1) return a;
    in_addr v4{};
    EXPECT_EQ(inet_pton(AF_INET, text, &v4), 1) << text;
    return vq::v4_mapped(ntohl(v4.s_addr));
}

TEST(OverlayVid, OnlyTheRangeOverlayIpv6HandsOut) {
    struct Case {
        const char* a;
        std::optional<uint32_t> vid;
    } cases[] = {
        {"fd2f:9c0a:71e4::2", 2},
        {"fd2f:9c0a:71e4::1:203", 66051},
        {"fd2f:9c0a:71e4::ffff:ffff", 0xffffffffu},
        {"fd2f:9c0a:71e4::", 0},
        // The rest of the /48 is no device's, whatever its last 32 bits say.
        {"fd2f:9c0a:71e4:ffff::2", std::nullopt},
        {"fd2f:9c0a:71e4:0:1::2", std::nullopt},
        {"fd2f:9c0a:71e4:0:0:1:0:2", std::nullopt},
        {"fd2f:9c0a:71e5::2", std::nullopt},
        {"fd00::2", std::nullopt},
        {"::ffff:100.64.0.2", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vq::overlay_vid(addr(c.a)), c.vid) << c.a;
        if (c.vid) {
            EXPECT_EQ(vq::ipv6_text(vq::overlay_ipv6(*c.vid)), c.a);
        }
    }
    EXPECT_TRUE(vq::in_overlay_v6(addr("fd2f:9c0a:71e4:ffff::2")));  // routing keeps the /48
    EXPECT_TRUE(vq::device_overlay_v4(0x64400002));
    EXPECT_FALSE(vq::device_overlay_v4(0x64400000));  // the /10's network address
    EXPECT_FALSE(vq::device_overlay_v4(0x64800002));  // 100.128.0.2
}

TEST(CallerOrigin, FromTheConnectionAlone) {
    // This machine: loopback, a LAN address, its overlay addresses on utun3, and a
    // secondary overlay IPv4 there (a source it uses towards another mesh).
    const std::vector<vq::HostAddress> host = {
        {addr("127.0.0.1"), "lo"},
        {addr("::1"), "lo"},
        {addr("192.168.1.5"), "eth0"},
        {addr("fe80::5"), "eth0"},
        {addr("fd2f:9c0a:71e4::5"), "utun3"},
        {addr("100.64.0.5"), "utun3"},
        {addr("100.64.9.9"), "utun3"},
    };
    const vq::TunnelInterfaces daemon{};
    struct Case {
        const char* peer;
        const char* local;
        const char* ingress;
        Kind kind;
        std::optional<uint32_t> vid = std::nullopt;
        std::optional<uint32_t> ipv4 = std::nullopt;
    } cases[] = {
        // Peers of the tunnel.
        {"fd2f:9c0a:71e4::2", "fd2f:9c0a:71e4::5", "utun3", Kind::device, 2},
        {"100.64.0.2", "100.64.0.5", "utun3", Kind::device, std::nullopt, 0x64400002},
        // A LAN neighbour with overlay sources: the wrong way in.
        {"fd2f:9c0a:71e4::2", "fd2f:9c0a:71e4::5", "eth0", Kind::stranger},
        {"fd2f:9c0a:71e4:ffff::2", "fd2f:9c0a:71e4::5", "eth0", Kind::stranger},
        {"100.64.0.2", "100.64.0.5", "eth0", Kind::stranger},
        {"fd2f:9c0a:71e4::3", "fd2f:9c0a:71e4::5", "", Kind::stranger},
        // Outside the device ranges even through the tunnel.
        {"fd2f:9c0a:71e4:ffff::2", "fd2f:9c0a:71e4::5", "utun3", Kind::stranger},
        {"100.64.0.0", "100.64.0.5", "utun3", Kind::stranger},
        {"10.0.0.2", "100.64.0.5", "utun3", Kind::stranger},
        {"fd00::2", "fd2f:9c0a:71e4::5", "utun3", Kind::stranger},
        // Local users, from any address of this machine: the kernel names them as coming
        // in on the interface that holds the address they called.
        {"fd2f:9c0a:71e4::5", "fd2f:9c0a:71e4::5", "utun3", Kind::local},
        {"100.64.9.9", "100.64.0.5", "utun3", Kind::local},
        {"192.168.1.5", "100.64.0.5", "utun3", Kind::local},
        {"fe80::5", "fd2f:9c0a:71e4::5", "utun3", Kind::local},
        {"127.0.0.2", "127.0.0.1", "lo", Kind::local},
        {"::1", "::1", "lo", Kind::local},
        // Only the daemon's adapters are the tunnel.
        {"fd2f:9c0a:71e4::2", "fd2f:9c0a:71e4::5", "utun", Kind::stranger},
        {"fd2f:9c0a:71e4::2", "fd2f:9c0a:71e4::5", "utunx", Kind::stranger},
    };
    for (const auto& c : cases) {
        const CallerOrigin o =
            vq::caller_origin({addr(c.peer), addr(c.local), c.ingress}, host, daemon);
        EXPECT_EQ(o.kind, c.kind) << c.peer << " via " << c.ingress;
        EXPECT_EQ(o.vid, c.vid) << c.peer;
        EXPECT_EQ(o.ipv4, c.ipv4) << c.peer;
    }
}

TEST(CallerOrigin, ANamedInterfaceHoldsATestsDevices) {
    // One namespace standing for several devices: their addresses on lo (or a veth).
    const std::vector<vq::HostAddress> host = {
        {addr("127.0.0.1"), "lo"},
        {addr("fd2f:9c0a:71e4::5"), "lo"},
        {addr("fd2f:9c0a:71e4::2"), "lo"},
        {addr("fd2f:9c0a:71e4::7"), "veth1"},
    };
    const vq::TunnelInterfaces lo{{"lo"}};
    struct Case {
        const char* peer;
        const char* local;
        Kind kind;
    } cases[] = {
        {"fd2f:9c0a:71e4::2", "fd2f:9c0a:71e4::5", Kind::device},
        {"fd2f:9c0a:71e4::5", "fd2f:9c0a:71e4::5", Kind::local},  // the server calling itself
        {"127.0.0.1", "127.0.0.1", Kind::local},
        {"fd2f:9c0a:71e4::7", "fd2f:9c0a:71e4::5", Kind::local},  // not on a named interface
    };
    for (const auto& c : cases)
        EXPECT_EQ(vq::caller_origin({addr(c.peer), addr(c.local), "lo"}, host, lo).kind, c.kind)
            << c.peer;
    EXPECT_EQ(
        vq::caller_origin({addr("fd2f:9c0a:71e4::2"), addr("fd2f:9c0a:71e4::5"), "utun0"}, host, lo)
            .kind,
        Kind::stranger);
}

TEST(CallerOrigin, TheSettingNamesTheTunnel) {
    struct Case {
        const char* value;
        const char* ifname;
        bool tunnel;
    } cases[] = {
        {nullptr, "utun0", true},    {nullptr, "utun12", true},  {nullptr, "eth0", false},
        {nullptr, "", false},        {"vrha", "vrha", true},     {"vrha", "utun0", false},
        {" vrha , lo ", "lo", true}, {"vrha,lo", "vrhb", false}, {"", "utun0", true},
    };
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("CORVANE_TUNNEL_IFACE", c.value, 1);
        else
            ::unsetenv("CORVANE_TUNNEL_IFACE");
        EXPECT_EQ(vq::TunnelInterfaces::from_env().contains(c.ifname), c.tunnel)
            << (c.value ? c.value : "(unset)") << " " << c.ifname;
    }
    ::unsetenv("CORVANE_TUNNEL_IFACE");
}

}  // namespace
