#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/coordinator_client.h"
#include "util/overlay_address.h"
#include "vq/common/overlay.h"

namespace {

using namespace vq::app;

TEST(OverlayAddress, Examples) {
    struct Case {
        const char* what;
        QString got;
        QString want;
    };
    const Case cases[] = {
        {"ipv4 of 70000", overlayAddressFor(70000), "100.65.17.112"},
        {"bit 22 ignored", overlayAddressFor(4194304), "100.64.0.0"},
        {"ipv4 of 0", overlayAddressFor(0), "100.64.0.0"},
        {"ula of 70000", ulaForVid(70000), "fd2f:9c0a:71e4:0:0:0:1:1170"},
        {"ula of 0", ulaForVid(0), "fd2f:9c0a:71e4:0:0:0:0:0"},
        {"display of 70000", ulaDisplayForVid(70000), "fd2f:9c0a:71e4::1:1170"},
        {"display of 0", ulaDisplayForVid(0), "fd2f:9c0a:71e4::"},
        {"no run of two", compressIpv6("1:0:2:0:3:0:4:5"), "1:0:2:0:3:0:4:5"},
        {"first of equal runs", compressIpv6("1:0:0:2:0:0:3:4"), "1::2:0:0:3:4"},
        {"longer later run", compressIpv6("1:0:0:2:0:0:0:4"), "1:0:0:2::4"},
        {"leading run", compressIpv6("0:0:0:0:0:0:0:1"), "::1"},
        {"upper case", compressIpv6("FD2F:0:0:0:0:0:0:A"), "fd2f::a"},
        {"three groups", compressIpv6("1:2:3"), "1:2:3"},
        {"empty group", compressIpv6("1::2:3:4:5:6:7"), "1::2:3:4:5:6:7"},
        {"not hex", compressIpv6("1:2:3:4:5:6:7:xyz"), "1:2:3:4:5:6:7:xyz"},
        {"dotted", u32ToDottedIpv4(0x64400105), "100.64.1.5"},
        {"authority v6", hostAuthority("fd2f:9c0a:71e4::1"), "[fd2f:9c0a:71e4::1]:9800"},
        {"authority v4", hostAuthority("100.64.0.5"), "100.64.0.5:9800"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_TRUE(isIpv6Literal("::1"));
    EXPECT_FALSE(isIpv6Literal("100.64.0.5"));
}

TEST(OverlayAddress, UlaMatchesTheDaemonsAddress) {
    for (quint32 vid : {0u, 1u, 300u, 70000u, 4194303u, 0xdeadbeefu, 0xffffffffu}) {
        in6_addr parsed{};
        ASSERT_EQ(inet_pton(AF_INET6, ulaForVid(vid).toLatin1().constData(), &parsed), 1);
        in6_addr daemon = vq::overlay_ipv6(vid);
        EXPECT_EQ(std::memcmp(&parsed, &daemon, sizeof parsed), 0) << vid;
        EXPECT_EQ(overlayAddressFor(vid), QString::fromStdString(vq::overlay_ipv4_text(vid)));
    }
}

TEST(OverlayAddress, DeviceAddresses) {
    coordinator::RemoteDevice zeroIp;
    zeroIp.virtualId = 70000;
    zeroIp.ipv4 = "0.0.0.0";
    EXPECT_EQ(zeroIp.dialAddress(), "fd2f:9c0a:71e4:0:0:0:1:1170");
    EXPECT_EQ(zeroIp.overlayAddress(), "100.65.17.112");
    coordinator::RemoteDevice listed;
    listed.virtualId = 5;
    listed.ipv4 = "100.64.9.9";
    EXPECT_EQ(listed.dialAddress(), "100.64.9.9");
    EXPECT_EQ(listed.overlayAddress(), "100.64.9.9");
    coordinator::RemoteDevice none;
    EXPECT_EQ(none.dialAddress(), "");
}

}  // namespace
