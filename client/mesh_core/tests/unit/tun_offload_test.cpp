// Cutting large adapter segments into packets and joining packets back into segments:
// every header field that changes per packet, checked against packets built here.
#include "wireguard/platform/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vq/common/bytes.h"
#include "vq/common/ip_packet.h"

using namespace vq;
using namespace vq::wg::tun_offload;

namespace {

// The Internet checksum of `data`, folded, not inverted, in the data's byte order.
uint16_t fold_sum(std::span<const uint8_t> data) {
    return checksum_fold(checksum_add(0, data));
}

constexpr uint8_t kFlagAck = 0x10, kFlagPsh = 0x08, kFlagFin = 0x01, kFlagCwr = 0x80,
                  kFlagSyn = 0x02;
constexpr size_t kMaxPacket = 2048;

struct Spec {
    bool v6 = false;
    bool options = false;  // 12 bytes of timestamps
    uint8_t proto = 6;
    size_t payload = 0;
    uint8_t flags = kFlagAck;
    uint32_t seq = 1000;
    uint32_t ack = 77;
    uint16_t id = 0x1234;
    uint16_t sport = 40000;
};

std::vector<uint8_t> pseudo_header(const std::vector<uint8_t>& p, bool v6, uint8_t proto) {
    size_t ip_len = v6 ? 40 : 20;
    std::vector<uint8_t> pseudo;
    if (v6) {
        pseudo.assign(p.begin() + 8, p.begin() + 40);
        uint8_t tail[8] = {};
        store_be32(tail, static_cast<uint32_t>(p.size() - ip_len));
        tail[7] = proto;
        pseudo.insert(pseudo.end(), tail, tail + 8);
    } else {
        pseudo.assign(p.begin() + 12, p.begin() + 20);
        uint8_t tail[4] = {0, proto, 0, 0};
        store_be16(tail + 2, static_cast<uint16_t>(p.size() - ip_len));
        pseudo.insert(pseudo.end(), tail, tail + 4);
    }
    return pseudo;
}

// A packet with correct checksums; the payload's bytes count up from `first`.
std::vector<uint8_t> packet(const Spec& s, uint8_t first = 0) {
    size_t ip_len = s.v6 ? 40 : 20;
    size_t l4_len = s.proto == 6 ? (s.options ? 32 : 20) : 8;
    std::vector<uint8_t> p(ip_len + l4_len + s.payload, 0);
    if (s.v6) {
        p[0] = 0x60;
        store_be16(&p[4], static_cast<uint16_t>(p.size() - 40));
        p[6] = s.proto;
        p[7] = 64;
        p[8] = 0xfd;
        p[23] = 1;
        p[24] = 0xfd;
        p[39] = 2;
    } else {
        p[0] = 0x45;
        store_be16(&p[2], static_cast<uint16_t>(p.size()));
        store_be16(&p[4], s.id);
        p[6] = 0x40;
        p[8] = 64;
        p[9] = s.proto;
        store_be32(&p[12], 0x0A000001);
        store_be32(&p[16], 0x0A000002);
    }
    uint8_t* t = &p[ip_len];
    store_be16(t, s.sport);
    store_be16(t + 2, 5201);
    if (s.proto == 6) {
        store_be32(t + 4, s.seq);
        store_be32(t + 8, s.ack);
        t[12] = static_cast<uint8_t>((l4_len / 4) << 4);
        t[13] = s.flags;
        store_be16(t + 14, 500);
        if (s.options) {
            t[20] = 1;
            t[21] = 1;
            t[22] = 8;
            t[23] = 10;
            store_be32(t + 24, 111);
            store_be32(t + 28, 222);
        }
    } else {
        store_be16(t + 4, static_cast<uint16_t>(l4_len + s.payload));
    }
    for (size_t i = 0; i < s.payload; ++i) p[ip_len + l4_len + i] = static_cast<uint8_t>(first + i);
    if (!s.v6) {
        uint16_t c = static_cast<uint16_t>(~fold_sum(std::span(p).first(20)));
        std::memcpy(&p[10], &c, 2);
    }
    // The checksum field: sum with it zero, then store the complement.
    size_t at = ip_len + (s.proto == 6 ? 16 : 6);
    std::vector<uint8_t> all = pseudo_header(p, s.v6, s.proto);
    all.insert(all.end(), p.begin() + static_cast<long>(ip_len), p.end());
    uint16_t c = static_cast<uint16_t>(~fold_sum(all));
    std::memcpy(&p[at], &c, 2);
    return p;
}

std::vector<uint8_t> frame(const VnetHdr& h, const std::vector<uint8_t>& p) {
    std::vector<uint8_t> f(kVnetHdrLen);
    write_vnet_hdr(h, std::span<uint8_t, kVnetHdrLen>(f.data(), kVnetHdrLen));
    f.insert(f.end(), p.begin(), p.end());
    return f;
}

std::vector<std::vector<uint8_t>> split(const std::vector<uint8_t>& f, size_t max = kMaxPacket) {
    SegmentSplitter s;
    std::vector<std::vector<uint8_t>> out;
    if (!s.start(f, max)) return out;
    std::vector<uint8_t> buf(max);
    while (!s.done()) {
        size_t n = s.next(buf);
        out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(n));
    }
    return out;
}

// What the kernel does with a coalesced frame's partial checksum.
std::vector<uint8_t> complete(std::span<const uint8_t> f) {
    VnetHdr h = read_vnet_hdr(f.first<kVnetHdrLen>());
    std::vector<uint8_t> p(f.begin() + kVnetHdrLen, f.end());
    if (h.flags & 1) {
        uint16_t c = static_cast<uint16_t>(~fold_sum(std::span(p).subspan(h.csum_start)));
        std::memcpy(&p[h.csum_start + h.csum_offset], &c, 2);
    }
    return p;
}

bool ipv4_header_ok(const std::vector<uint8_t>& p) {
    return fold_sum(std::span(p).first(20)) == 0xFFFF;
}

}  // namespace

TEST(TunOffload, SplitsTcpSegmentsWithEveryHeaderFixedUp) {
    struct Case {
        std::string name;
        Spec spec;
        uint16_t gso;
        size_t want_segments;
    };
    const Case cases[] = {
        {"v4 plain, short last", {.payload = 3000, .flags = kFlagAck | kFlagPsh}, 1200, 3},
        {"v4 options, exact",
         {.options = true, .payload = 3600, .flags = kFlagAck | kFlagPsh | kFlagFin},
         1200,
         3},
        {"v6 plain, short last",
         {.v6 = true, .payload = 2500, .flags = kFlagAck | kFlagFin},
         1220,
         3},
        {"v6 options, cwr first only",
         {.v6 = true, .options = true, .payload = 5000, .flags = kFlagAck | kFlagCwr},
         1208,
         5},
        {"v4 one segment", {.payload = 100, .flags = kFlagAck | kFlagPsh}, 1200, 1},
        {"v4 sequence wraps", {.payload = 2400, .seq = 0xFFFFFE00}, 1200, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> big = packet(c.spec);
        VnetHdr h{.flags = 1,
                  .gso_type = c.spec.v6 ? kGsoTcpV6 : kGsoTcpV4,
                  .hdr_len = 0,  // not trusted: the packet's own headers count
                  .gso_size = c.gso,
                  .csum_start = static_cast<uint16_t>(c.spec.v6 ? 40 : 20),
                  .csum_offset = 16};
        auto segs = split(frame(h, big));
        ASSERT_EQ(segs.size(), c.want_segments);
        size_t hl = (c.spec.v6 ? 40 : 20) + (c.spec.options ? 32 : 20);
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < segs.size(); ++i) {
            const auto& s = segs[i];
            bool last = i + 1 == segs.size();
            size_t want = last ? c.spec.payload - i * c.gso : c.gso;
            if (c.want_segments == 1) want = c.spec.payload;
            ASSERT_EQ(s.size(), hl + want);
            EXPECT_TRUE(vq::transport_checksum_ok(s, vq::UdpZeroChecksum::NoChecksum));
            if (c.spec.v6) {
                EXPECT_EQ(load_be16(&s[4]), s.size() - 40);
            } else {
                EXPECT_EQ(load_be16(&s[2]), s.size());
                EXPECT_EQ(load_be16(&s[4]), static_cast<uint16_t>(c.spec.id + i));
                EXPECT_TRUE(ipv4_header_ok(s));
            }
            const uint8_t* t = &s[c.spec.v6 ? 40 : 20];
            EXPECT_EQ(load_be32(t + 4), static_cast<uint32_t>(c.spec.seq + i * c.gso));
            uint8_t f = t[13];
            EXPECT_EQ((f & kFlagPsh) != 0, last && (c.spec.flags & kFlagPsh));
            EXPECT_EQ((f & kFlagFin) != 0, last && (c.spec.flags & kFlagFin));
            EXPECT_EQ((f & kFlagCwr) != 0, i == 0 && (c.spec.flags & kFlagCwr));
            EXPECT_TRUE(f & kFlagAck);
            // Options travel unchanged on every packet.
            EXPECT_EQ(
                std::memcmp(t + 20, &big[(c.spec.v6 ? 40 : 20) + 20], hl - (c.spec.v6 ? 60 : 40)),
                0);
            joined.insert(joined.end(), s.begin() + static_cast<long>(hl), s.end());
        }
        EXPECT_EQ(joined, std::vector<uint8_t>(big.begin() + static_cast<long>(hl), big.end()));

        // Joined back, the packets make the original segment again; a FIN or CWR packet
        // stays on its own, as the kernel's coalescing keeps it.
        Coalescer co;
        for (const auto& s : segs) co.add(s);
        bool alone_last = (c.spec.flags & kFlagFin) && segs.size() > 1;
        bool alone_first = (c.spec.flags & kFlagCwr) && segs.size() > 1;
        ASSERT_EQ(co.size(), 1u + alone_last + alone_first);
        std::vector<uint8_t> rejoined;
        for (size_t i = 0; i < co.size(); ++i) {
            std::vector<uint8_t> p = complete(co.frame(i));
            EXPECT_TRUE(vq::transport_checksum_ok(p, vq::UdpZeroChecksum::NoChecksum));
            if (!c.spec.v6) {
                EXPECT_TRUE(ipv4_header_ok(p));
            }
            rejoined.insert(rejoined.end(), p.begin() + static_cast<long>(hl), p.end());
        }
        EXPECT_EQ(rejoined, joined);
        auto f = co.frame(alone_first ? 1 : 0);
        VnetHdr out = read_vnet_hdr(f.first<kVnetHdrLen>());
        size_t joined_segs = segs.size() - alone_last - alone_first;
        if (joined_segs > 1) {
            EXPECT_EQ(out.gso_type, c.spec.v6 ? kGsoTcpV6 : kGsoTcpV4);
            EXPECT_EQ(out.gso_size, c.gso);
            EXPECT_EQ(out.hdr_len, hl);
            EXPECT_EQ(out.csum_start, c.spec.v6 ? 40 : 20);
            EXPECT_EQ(out.csum_offset, 16);
        } else {
            EXPECT_EQ(out.gso_type, kGsoNone);
        }
        if (co.size() == 1) {
            // One frame: exactly the original, the last packet's PSH included.
            std::vector<uint8_t> whole = complete(f);
            EXPECT_EQ(whole, big);
        }
    }
}

TEST(TunOffload, SplitsUdpAndCompletesSinglePacketChecksums) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "v6" : "v4");
        Spec s{.v6 = v6, .proto = 17, .payload = 3000};
        auto big = packet(s);
        auto segs = split(frame({.gso_type = kGsoUdpL4, .gso_size = 1200}, big));
        ASSERT_EQ(segs.size(), 3u);
        for (size_t i = 0; i < segs.size(); ++i) {
            EXPECT_TRUE(vq::transport_checksum_ok(segs[i], vq::UdpZeroChecksum::NoChecksum));
            EXPECT_EQ(load_be16(&segs[i][(v6 ? 40 : 20) + 4]), 8 + (i == 2 ? 600 : 1200));
        }

        // One packet whose checksum the kernel left to us: the pseudo-header's sum in
        // the field, the rest to add.
        Spec t{.v6 = v6, .payload = 333};
        auto p = packet(t);
        size_t ip_len = v6 ? 40 : 20;
        std::vector<uint8_t> partial = p;
        uint16_t field = fold_sum(pseudo_header(p, v6, 6));
        std::memcpy(&partial[ip_len + 16], &field, 2);
        auto one = split(frame(
            {.flags = 1, .csum_start = static_cast<uint16_t>(ip_len), .csum_offset = 16}, partial));
        ASSERT_EQ(one.size(), 1u);
        EXPECT_TRUE(vq::transport_checksum_ok(one[0], vq::UdpZeroChecksum::NoChecksum));
        EXPECT_EQ(one[0], p);
    }
}

TEST(TunOffload, DropsFramesWhoseHeaderDisagreesWithThePacket) {
    auto v4 = packet({.payload = 3000});
    auto v6 = packet({.v6 = true, .payload = 3000});
    auto short_len = v4;
    store_be16(&short_len[2], 9000);  // claims more than there is
    auto bad_doff = v4;
    bad_doff[20 + 12] = 0xF0;  // 60-byte TCP header
    bad_doff.resize(60);
    store_be16(&bad_doff[2], 60);
    struct Case {
        std::string name;
        VnetHdr h;
        std::vector<uint8_t> p;
        size_t max;
    };
    const Case cases[] = {
        {"gso size zero", {.gso_type = kGsoTcpV4, .gso_size = 0}, v4, kMaxPacket},
        {"v4 type on v6", {.gso_type = kGsoTcpV4, .gso_size = 1200}, v6, kMaxPacket},
        {"udp type on tcp", {.gso_type = kGsoUdpL4, .gso_size = 1200}, v4, kMaxPacket},
        {"fragmentation offload", {.gso_type = kGsoUdp, .gso_size = 1200}, v4, kMaxPacket},
        {"length beyond bytes", {.gso_type = kGsoTcpV4, .gso_size = 1200}, short_len, kMaxPacket},
        {"tcp header beyond packet",
         {.gso_type = kGsoTcpV4, .gso_size = 1200},
         bad_doff,
         kMaxPacket},
        {"segment over the limit", {.gso_type = kGsoTcpV4, .gso_size = 2010}, v4, kMaxPacket},
        {"whole packet over the limit", {}, v4, 1500},
        {"checksum field outside", {.flags = 1, .csum_start = 2990, .csum_offset = 100}, v4, 4000},
        {"not ip", {}, std::vector<uint8_t>(40, 0x33), kMaxPacket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentSplitter s;
        EXPECT_FALSE(s.start(frame(c.h, c.p), c.max));
        EXPECT_TRUE(s.done());
    }
    SegmentSplitter s;
    EXPECT_FALSE(s.start(std::vector<uint8_t>(5, 0), kMaxPacket));
}

TEST(TunOffload, CoalescesOnlyPacketsThatFollowEachOther) {
    auto seg = [](uint32_t seq, size_t len, Spec s = {}) {
        s.seq = seq;
        s.payload = len;
        return packet(s, static_cast<uint8_t>(seq));
    };
    auto udp = packet({.proto = 17, .payload = 50});
    auto other_flow = [&](uint32_t seq) { return seg(seq, 1000, {.sport = 40001}); };
    auto bad_sum = seg(3000, 1000);
    bad_sum[60] ^= 0xFF;
    struct Case {
        std::string name;
        std::vector<std::vector<uint8_t>> in;
        std::vector<size_t> want;  // segments per frame
    };
    const Case cases[] = {
        {"in line", {seg(1000, 1000), seg(2000, 1000), seg(3000, 500)}, {3}},
        {"short one ends the run", {seg(1000, 1000), seg(2000, 500), seg(2500, 1000)}, {2, 1}},
        {"gap", {seg(1000, 1000), seg(2500, 1000)}, {1, 1}},
        {"larger than the first", {seg(1000, 500), seg(1500, 1000)}, {1, 1}},
        {"two flows interleaved",
         {seg(1000, 1000), other_flow(1000), seg(2000, 1000), other_flow(2000)},
         {2, 2}},
        {"udp passes between", {seg(1000, 1000), udp, seg(2000, 1000)}, {2, 1}},
        {"different ack", {seg(1000, 1000), seg(2000, 1000, {.ack = 78})}, {1, 1}},
        {"psh ends the run",
         {seg(1000, 1000, {.flags = kFlagAck | kFlagPsh}), seg(2000, 1000)},
         {1, 1}},
        {"syn never joins",
         {seg(1000, 1000), seg(2000, 1000, {.flags = kFlagSyn | kFlagAck}), seg(3000, 1000)},
         {1, 1, 1}},
        {"damaged checksum stays alone", {seg(1000, 1000), seg(2000, 1000), bad_sum}, {2, 1}},
        {"bare ack", {seg(1000, 0), seg(1000, 0)}, {1, 1}},
    };
    Coalescer co;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        co.clear();
        for (const auto& p : c.in) co.add(p);
        ASSERT_EQ(co.size(), c.want.size());
        size_t bytes_in = 0, bytes_out = 0;
        for (const auto& p : c.in) bytes_in += p.size();
        for (size_t i = 0; i < co.size(); ++i) {
            auto f = co.frame(i);
            VnetHdr h = read_vnet_hdr(f.first<kVnetHdrLen>());
            auto p = complete(f);
            size_t segs =
                h.gso_type == kGsoNone ? 1 : (p.size() - 40 + h.gso_size - 1) / h.gso_size;
            EXPECT_EQ(segs, c.want[i]) << "frame " << i;
            bytes_out += p.size() + (segs - 1) * 40;
        }
        EXPECT_EQ(bytes_in, bytes_out);
    }
}

TEST(TunOffload, AuthenticatedPacketsJoinWithTheirChecksumsUnread) {
    // Packets whose integrity their tunnel proved join whatever their checksum fields
    // say; the kernel computes the joined segment's checksum from its bytes.
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "v6" : "v4");
        auto seg = [&](uint32_t seq) {
            return packet({.v6 = v6, .payload = 1000, .seq = seq}, static_cast<uint8_t>(seq));
        };
        std::vector<std::vector<uint8_t>> in = {seg(1000), seg(2000), seg(3000)};
        in[1][v6 ? 56 : 36] ^= 0xFF;  // the TCP checksum field
        if (!v6) in[2][10] ^= 0xFF;   // the IPv4 header's
        struct Case {
            Coalescer::Checksums mode;
            std::vector<size_t> want;  // segments per frame
        };
        const Case cases[] = {{Coalescer::Checksums::Verify, {1, 1, 1}},
                              {Coalescer::Checksums::Authenticated, {3}}};
        for (const Case& c : cases) {
            Coalescer co(c.mode);
            for (const auto& p : in) co.add(p);
            ASSERT_EQ(co.size(), c.want.size());
            if (c.want.size() != 1) continue;
            auto f = co.frame(0);
            VnetHdr h = read_vnet_hdr(f.first<kVnetHdrLen>());
            EXPECT_EQ(h.gso_type, v6 ? kGsoTcpV6 : kGsoTcpV4);
            auto joined = complete(f);
            EXPECT_TRUE(vq::transport_checksum_ok(joined, vq::UdpZeroChecksum::NoChecksum));
            if (!v6) {
                EXPECT_TRUE(ipv4_header_ok(joined));
            }
            size_t hl = v6 ? 60 : 40;
            std::vector<uint8_t> payload(joined.begin() + static_cast<long>(hl), joined.end());
            std::vector<uint8_t> want;
            for (const auto& p : in)
                want.insert(want.end(), p.begin() + static_cast<long>(hl), p.end());
            EXPECT_EQ(payload, want);
        }
    }
}
