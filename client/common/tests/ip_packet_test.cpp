#include <gtest/gtest.h>

#include <vector>

#include "vq/common/bytes.h"
#include "vq/common/ip_packet.h"

using namespace vq;

namespace {

std::vector<uint8_t> v4(uint8_t ihl_words, uint8_t proto, size_t size, uint16_t frag = 0) {
    std::vector<uint8_t> p(size, 0);
    p[0] = static_cast<uint8_t>(0x40 | ihl_words);
    store_be16(&p[2], static_cast<uint16_t>(size));
    store_be16(&p[6], frag);
    p[9] = proto;
    store_be32(&p[12], 0x64400002);
    store_be32(&p[16], 0x64400001);
    if (size >= ihl_words * 4u + 4) {
        store_be16(&p[ihl_words * 4], 40000);
        store_be16(&p[ihl_words * 4 + 2], 9800);
    }
    return p;
}

}  // namespace

TEST(Bytes, BigAndLittleEndian) {
    uint8_t b[8] = {};
    store_be32(b, 0x01020304);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(load_be32(b), 0x01020304u);
    EXPECT_EQ(load_be16(b + 2), 0x0304);
    store_le64(b, 0x0807060504030201ull);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(load_le32(b + 4), 0x08070605u);
    EXPECT_EQ(load_le64(b), 0x0807060504030201ull);
}

TEST(IpPacketView, Ipv4FieldsAndPorts) {
    auto p = v4(5, 6, 40);
    IpPacketView ip(p);
    ASSERT_TRUE(ip.v4());
    EXPECT_FALSE(ip.v6());
    EXPECT_EQ(ip.v4_source(), 0x64400002u);
    EXPECT_EQ(ip.v4_destination(), 0x64400001u);
    EXPECT_EQ(ip.header_len(), 20u);
    EXPECT_EQ(ip.protocol(), 6);
    EXPECT_EQ(ip.stated_len(), 40u);
    EXPECT_EQ(ip.transport().size(), 20u);
    EXPECT_EQ(ip.source_port(), 40000);
    EXPECT_EQ(ip.destination_port(), 9800);
    EXPECT_FALSE(ip.v4_fragment());

    auto with_options = v4(6, 17, 32);
    EXPECT_EQ(IpPacketView(with_options).transport().size(), 8u);
    EXPECT_EQ(IpPacketView(with_options).destination_port(), 9800);
}

TEST(IpPacketView, ShapesThatHoldLess) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool v4, v6;
        size_t transport;
        bool has_port;
    } cases[] = {
        {"empty", {}, false, false, 0, false},
        {"19 bytes of IPv4", std::vector<uint8_t>(19, 0x45), false, false, 0, false},
        {"39 bytes of IPv6", std::vector<uint8_t>(39, 0x60), false, false, 0, false},
        {"version 5", std::vector<uint8_t>(40, 0x50), false, false, 0, false},
        {"header past the end", v4(15, 6, 24), true, false, 0, false},
        {"ports cut short", v4(5, 17, 23), true, false, 3, false},
        {"bare IPv6 header", std::vector<uint8_t>(40, 0x60), false, true, 0, false},
    };
    for (const auto& c : cases) {
        IpPacketView ip(c.bytes);
        EXPECT_EQ(ip.v4(), c.v4) << c.name;
        EXPECT_EQ(ip.v6(), c.v6) << c.name;
        EXPECT_EQ(ip.transport().size(), c.transport) << c.name;
        // Empty or not, the transport view lies within the packet.
        EXPECT_EQ(ip.transport().data() + ip.transport().size(), c.bytes.data() + c.bytes.size())
            << c.name;
        EXPECT_EQ(ip.destination_port().has_value(), c.has_port) << c.name;
    }
    EXPECT_TRUE(IpPacketView(v4(5, 6, 40, 0x2000)).v4_fragment());   // more fragments
    EXPECT_TRUE(IpPacketView(v4(5, 6, 40, 0x0001)).v4_fragment());   // an offset
    EXPECT_FALSE(IpPacketView(v4(5, 6, 40, 0x4000)).v4_fragment());  // don't fragment
}

TEST(IpPacketView, Ipv6Fields) {
    std::vector<uint8_t> p(48, 0);
    p[0] = 0x60;
    store_be16(&p[4], 8);
    p[6] = 17;
    p[8] = 0xfd;
    p[24] = 0x20;
    store_be16(&p[42], 53);
    IpPacketView ip(p);
    ASSERT_TRUE(ip.v6());
    EXPECT_EQ(ip.v6_source()[0], 0xfd);
    EXPECT_EQ(ip.v6_destination()[0], 0x20);
    EXPECT_EQ(ip.protocol(), 17);
    EXPECT_EQ(ip.stated_len(), 48u);
    EXPECT_EQ(ip.destination_port(), 53);
}

// Against RFC 1071 as written: big-endian 16-bit words, the carries folded back in.
TEST(Checksum, MatchesTheByteWiseSumAtEveryLengthAndAlignment) {
    auto reference = [](std::span<const uint8_t> d) {
        uint32_t s = 0;
        for (size_t i = 0; i < d.size(); i += 2)
            s += static_cast<uint32_t>(d[i] << 8 | (i + 1 < d.size() ? d[i + 1] : 0));
        while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
        return static_cast<uint16_t>(~s);
    };
    auto ours = [](uint64_t sum, std::span<const uint8_t> d) {
        uint8_t b[2];
        store_checksum(b, checksum_finish(checksum_add(sum, d)));
        return static_cast<uint16_t>(b[0] << 8 | b[1]);
    };
    std::vector<uint8_t> data(70000);
    uint32_t x = 12345;
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    for (size_t len = 0; len <= 300; ++len)
        for (size_t off = 0; off < 4; ++off) {
            auto d = std::span<const uint8_t>(data).subspan(off, len);
            ASSERT_EQ(ours(0, d), reference(d)) << len << " bytes at offset " << off;
        }
    // Long spans, all ones (the most carries), and a sum continued over two spans.
    std::vector<uint8_t> ones(65536, 0xFF);
    EXPECT_EQ(ours(0, ones), reference(ones));
    auto d = std::span<const uint8_t>(data).subspan(3, 65000);
    EXPECT_EQ(ours(0, d), reference(d));
    EXPECT_EQ(ours(checksum_add(0, d.first(1000)), d.subspan(1000)), reference(d));
    // A running sum near the top of its range keeps its carry.
    uint64_t big = ~uint64_t{0} - 3;
    uint64_t folded = (big & 0xFFFF) + (big >> 16 & 0xFFFF) + (big >> 32 & 0xFFFF) + (big >> 48);
    EXPECT_EQ(checksum_fold(checksum_add(big, ones)), checksum_fold(checksum_add(folded, ones)));
}
