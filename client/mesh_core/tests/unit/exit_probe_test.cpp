#include "wireguard/relay/exit_probe.h"

#include <gtest/gtest.h>

namespace vq::wg {
namespace {

TEST(ExitProbe, PacketLayout) {
    ExitProbe p = build_exit_probe(0x64400102 /* 100.64.1.2 */, 0x01010101);
    const uint8_t head[] = {0x45,  0,     0,   57, 0x12, 0x34, 0, 0, 64, 17,
                            p[10], p[11], 100, 64, 1,    2,    1, 1, 1,  1};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), p.begin()));
    const uint8_t udp[] = {0xAF, 0xC9, 0, 53, 0, 37, 0, 0};  // 45001 -> 53, length 37
    EXPECT_TRUE(std::equal(std::begin(udp), std::end(udp), p.begin() + 20));
    const uint8_t dns[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(std::begin(dns), std::end(dns), p.begin() + 28));
    // Two labels of 7 and 3 letters, then type A, class IN.
    EXPECT_EQ(p[40], 7);
    EXPECT_EQ(p[48], 3);
    EXPECT_EQ(p[52], 0);
    const uint8_t tail[] = {0, 1, 0, 1};
    EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), p.end() - 4));
}

TEST(ExitProbe, HeaderChecksumSumsToZero) {
    for (uint32_t src : {0x64400102u, 0x647FFFFFu, 0x64400000u}) {
        ExitProbe p = build_exit_probe(src, 0x01010101);
        EXPECT_EQ(ipv4_header_checksum(std::span(p.data(), 20)), 0) << src;
        EXPECT_NE(p[10] | p[11], 0);
    }
    // RFC 1071's example words: 0x0001 0xf203 0xf4f5 0xf6f7 sum to 0xddf2 (with carries).
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(ipv4_header_checksum(words), static_cast<uint16_t>(~0xddf2));
}

}  // namespace
}  // namespace vq::wg
