// The exit NAT's pure parts: intake checks, the packets it builds, the EDNS clamp,
// the destination policy, the flow caps and the pool of packet buffers.
#include <gtest/gtest.h>

#include <functional>

#include "../usernat_packets.h"
#include "usernat/packet.h"
#include "usernat/packet_pool.h"
#include "usernat/policy.h"

namespace vq::usernat {
namespace {

using namespace vq::usernat::test;

const FlowKey kTcp4{addr("100.64.0.2:40000"), addr("198.51.100.7:80"), kFlowTcp};
const FlowKey kUdp4{addr("100.64.0.2:40001"), addr("198.51.100.7:53"), kFlowUdp};
const FlowKey kTcp6{addr("[fd2f:9c0a:71e4::2]:40000"), addr("[2001:db8::7]:443"), kFlowTcp};
const FlowKey kUdp6{addr("[fd2f:9c0a:71e4::2]:40001"), addr("[2001:db8::7]:53"), kFlowUdp};

TEST(UsernatIntake, Table) {
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        bool accepted;
    };
    auto syn4 = [] { return syn_packet(kTcp4); };
    auto with = [](Bytes p, auto edit) {
        edit(p);
        return p;
    };
    const Case cases[] = {
        {"empty", [] { return Bytes{}; }, false},
        {"IPv4 SYN", syn4, true},
        {"IPv4 UDP",
         [] {
             return udp_packet(kUdp4, {1, 2, 3});
         },
         true},
        {"IPv6 SYN", [] { return syn_packet(kTcp6); }, true},
        {"IPv6 UDP",
         [] {
             return udp_packet(kUdp6, {1, 2, 3});
         },
         true},
        {"IPv4 of 19 bytes", [&] { return with(syn4(), [](Bytes& p) { p.resize(19); }); }, false},
        {"IPv4 header length 16", [&] { return with(syn4(), [](Bytes& p) { p[0] = 0x44; }); },
         false},
        {"IPv4 header length past the packet",
         [&] {
             return with(syn4(), [](Bytes& p) {
                 p[0] = 0x4f;
                 p.resize(40);
             });
         },
         false},
        {"IPv4 total length below the header",
         [&] { return with(syn4(), [](Bytes& p) { put16(p, 2, 19); }); }, false},
        {"IPv4 total length past the packet",
         [&] { return with(syn4(), [](Bytes& p) { put16(p, 2, 41); }); }, false},
        {"IPv4 with trailing bytes", [&] { return with(syn4(), [](Bytes& p) { p.resize(60); }); },
         true},
        {"IPv4 first fragment", [&] { return with(syn4(), [](Bytes& p) { put16(p, 6, 0x2000); }); },
         false},
        {"IPv4 later fragment", [&] { return with(syn4(), [](Bytes& p) { put16(p, 6, 0x0010); }); },
         false},
        {"version 5", [&] { return with(syn4(), [](Bytes& p) { p[0] = 0x55; }); }, false},
        {"ICMP", [&] { return with(syn4(), [](Bytes& p) { p[9] = 1; }); }, false},
        {"IPv6 of 39 bytes", [] { return Bytes(39, 0x60); }, false},
        {"IPv6 payload past the packet",
         [&] { return with(syn_packet(kTcp6), [](Bytes& p) { put16(p, 4, 21); }); }, false},
        {"IPv6 hop-by-hop header before TCP",
         [&] { return with(syn_packet(kTcp6), [](Bytes& p) { p[6] = 0; }); }, false},
        {"TCP header of 19 bytes",
         [&] {
             return with(syn4(), [](Bytes& p) {
                 p.resize(39);
                 put16(p, 2, 39);
             });
         },
         false},
        {"TCP data offset 4", [&] { return with(syn4(), [](Bytes& p) { p[32] = 4 << 4; }); },
         false},
        {"TCP data offset past the packet",
         [&] { return with(syn4(), [](Bytes& p) { p[32] = 6 << 4; }); }, false},
        {"UDP of 7 bytes",
         [&] {
             return with(udp_packet(kUdp4, {}), [](Bytes& p) {
                 p.resize(27);
                 put16(p, 2, 27);
             });
         },
         false},
        {"UDP length 7",
         [&] { return with(udp_packet(kUdp4, {1}), [](Bytes& p) { put16(p, 24, 7); }); }, false},
        {"UDP length past the packet",
         [&] { return with(udp_packet(kUdp4, {1}), [](Bytes& p) { put16(p, 24, 10); }); }, false},
    };
    for (const auto& c : cases) {
        Bytes p = c.make();
        EXPECT_EQ(parse_intake(p).has_value(), c.accepted) << c.name;
    }
}

TEST(UsernatIntake, ReadsKeyFlagsAndPayload) {
    auto tcp = parse_intake(syn_packet(kTcp4, 77));
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->key, kTcp4);
    EXPECT_TRUE(tcp->bare_syn());
    EXPECT_EQ(tcp->seq, 77u);
    EXPECT_FALSE(parse_intake(ip_packet(kTcp4, kProtoTcp, tcp_segment(kTcp4, kTcpSyn | kTcpAck)))
                     ->bare_syn());

    Bytes p = udp_packet(kUdp6, {9, 8, 7});
    p.push_back(0xee);  // beyond the IPv6 payload length: not part of the packet
    auto udp = parse_intake(p);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->key, kUdp6);
    EXPECT_EQ(udp->end, p.size() - 1);
    EXPECT_EQ(udp->payload_offset, 48u);
    EXPECT_EQ(udp->payload_len, 3u);
}

TEST(UsernatIntake, TheHeadAloneGivesTheSameKeyWhereAskedFor) {
    for (const FlowKey& k : {kTcp4, kUdp4, kTcp6, kUdp6}) {
        Bytes p = k.proto == kFlowTcp ? syn_packet(k) : udp_packet(k, {1, 2, 3});
        auto head = parse_intake_head(p);
        ASSERT_TRUE(head) << k.src.to_string();
        EXPECT_EQ(head->key, FlowKey{});  // not built
        EXPECT_EQ(key_of(*head), k);
        EXPECT_EQ(destination_of(*head), k.dst);
        EXPECT_EQ(head->end, parse_intake(p)->end);
    }
    EXPECT_FALSE(parse_intake_head(Bytes(10, 0x45)));
}

TEST(UsernatReply, SizesAndChecksums) {
    struct Case {
        FlowKey key;
        size_t payload;
        std::optional<size_t> packet;  // none: dropped
    } cases[] = {
        {kUdp4, 1252, 1280}, {kUdp4, 1253, std::nullopt}, {kUdp4, 0, 28},
        {kUdp6, 1232, 1280}, {kUdp6, 1233, std::nullopt}, {kUdp6, 1, 49},
    };
    for (const auto& c : cases) {
        Bytes payload(c.payload);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
        auto r = build_udp_reply(c.key, payload);
        ASSERT_EQ(r.has_value(), c.packet.has_value()) << c.payload;
        if (!r) continue;
        EXPECT_EQ(r->size(), *c.packet);
        auto back = parse_intake(*r);
        ASSERT_TRUE(back);
        // From the destination back to the client.
        EXPECT_EQ(back->key.src, c.key.dst);
        EXPECT_EQ(back->key.dst, c.key.src);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), r->begin() + back->payload_offset));
        EXPECT_TRUE(vq::transport_checksum_ok(*r, vq::UdpZeroChecksum::Verify)) << c.payload;
        if (c.key.dst.is_v4()) {
            EXPECT_TRUE(ipv4_header_checksum_ok({r->data(), 20}));
            EXPECT_EQ((*r)[6], 0x40);  // don't fragment
            EXPECT_EQ((*r)[8], 64);
        } else {
            EXPECT_EQ((*r)[7], 64);
        }
    }
    FlowKey mixed{kUdp4.src, kUdp6.dst, kFlowUdp};
    EXPECT_FALSE(build_udp_reply(mixed, Bytes{1}));
}

TEST(UsernatReply, ComputedZeroChecksumGoesOutAsAllOnes) {
    // Search a two-byte payload whose checksum computes to 0.
    for (uint32_t v = 0; v <= 0xffff; ++v) {
        Bytes payload = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        auto r = build_udp_reply(kUdp4, payload);
        ASSERT_TRUE(r);
        if ((*r)[26] == 0xff && (*r)[27] == 0xff) {
            EXPECT_TRUE(vq::transport_checksum_ok(*r, vq::UdpZeroChecksum::Verify));
            return;
        }
    }
    FAIL() << "no payload with a computed checksum of 0";
}

TEST(UsernatReply, ResetAnswersTheSyn) {
    for (const FlowKey& k : {kTcp4, kTcp6}) {
        auto syn = parse_intake(syn_packet(k, 0xfffffffe));
        ASSERT_TRUE(syn);
        auto rst = build_tcp_reset(*syn);
        ASSERT_TRUE(rst);
        auto back = parse_intake(*rst);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->key.src, k.dst);
        EXPECT_EQ(back->key.dst, k.src);
        EXPECT_EQ(back->tcp_flags, kTcpRst | kTcpAck);
        size_t tcp_at = k.src.is_v4() ? 20 : 40;
        uint32_t ack = (uint32_t((*rst)[tcp_at + 8]) << 24) | (uint32_t((*rst)[tcp_at + 9]) << 16) |
                       (uint32_t((*rst)[tcp_at + 10]) << 8) | (*rst)[tcp_at + 11];
        EXPECT_EQ(ack, 0xffffffffu);
        EXPECT_TRUE(vq::transport_checksum_ok(*rst, vq::UdpZeroChecksum::Verify));
        if (k.src.is_v4()) {
            EXPECT_TRUE(ipv4_header_checksum_ok({rst->data(), 20}));
        }
    }
}

TEST(UsernatEdns, ClampTable) {
    // An answer whose owner name is a compression pointer to the question, then OPT.
    auto with_answer = [](uint16_t edns) {
        Bytes m = dns_query(edns);
        Bytes opt(m.end() - 11, m.end());
        m.resize(m.size() - 11);
        m[7] = 1;  // ANCOUNT
        m.insert(m.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
        m.insert(m.end(), opt.begin(), opt.end());
        return m;
    };
    // Another additional record before the OPT is skipped.
    auto opt_second = [](uint16_t edns) {
        Bytes m = dns_query(edns);
        Bytes opt(m.end() - 11, m.end());
        m.resize(m.size() - 11);
        m[11] = 2;
        m.insert(m.end(),
                 {3, 'n', 's', '1', 0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
        m.insert(m.end(), opt.begin(), opt.end());
        return m;
    };
    struct Case {
        const char* name;
        Bytes message;
        uint16_t expected;  // OPT size after the clamp
    } cases[] = {
        {"4096 lowered", dns_query(4096), 1220},
        {"65535 lowered", dns_query(65535), 1220},
        {"1221 lowered", dns_query(1221), 1220},
        {"1220 kept", dns_query(1220), 1220},
        {"512 kept", dns_query(512), 512},
        {"behind a compressed answer", with_answer(4096), 1220},
        {"after another additional record", opt_second(4096), 1220},
    };
    for (auto& c : cases) {
        clamp_edns_bufsize(c.message);
        EXPECT_EQ(opt_size_of_query(c.message), c.expected) << c.name;
    }
}

TEST(UsernatEdns, LeavesWhatItCannotFollowAlone) {
    Bytes no_opt = dns_query(0);
    Bytes copy = no_opt;
    clamp_edns_bufsize(copy);
    EXPECT_EQ(copy, no_opt);

    // A query with OPT 4096 cut anywhere before the end of the OPT's size field stays
    // as it is (the size is all that is read of the record).
    Bytes full = dns_query(4096);
    size_t size_end = full.size() - 6;
    for (size_t n = 0; n < size_end; ++n) {
        Bytes cut(full.begin(), full.begin() + n);
        Bytes before = cut;
        clamp_edns_bufsize(cut);
        EXPECT_EQ(cut, before) << n;
    }
    // A label running past the end, a pointer cut in half, counts beyond the message.
    Bytes long_label = dns_query(4096);
    long_label[12] = 200;
    Bytes before = long_label;
    clamp_edns_bufsize(long_label);
    EXPECT_EQ(long_label, before);
    Bytes many = dns_query(4096);
    many[5] = 9;  // nine questions, one present
    before = many;
    clamp_edns_bufsize(many);
    EXPECT_EQ(many, before);
}

TEST(UsernatPolicy, Table) {
    DestinationPolicy p;
    p.set_host_addresses({addr("203.0.113.9:0"), addr("[2001:db8:ff::9]:0")});
    struct Case {
        const char* dst;
        bool allowed;
    } cases[] = {
        {"198.51.100.7:80", true},
        {"1.1.1.1:53", true},
        {"[2001:db8::7]:443", true},
        {"[2606:4700::1111]:53", true},
        {"0.0.0.0:80", false},
        {"0.1.2.3:80", false},
        {"127.0.0.1:17900", false},
        {"127.255.0.1:80", false},
        {"169.254.169.254:80", false},
        {"224.0.0.251:5353", false},
        {"239.255.255.250:1900", false},
        {"255.255.255.255:67", false},
        {"10.0.0.1:22", false},
        {"172.16.0.1:22", false},
        {"172.31.255.255:22", false},
        {"172.32.0.1:22", true},
        {"192.168.1.1:80", false},
        {"192.169.0.1:80", true},
        {"203.0.113.9:22", false},
        {"203.0.113.10:22", true},
        {"[::]:80", false},
        {"[::1]:17900", false},
        {"[fe80::1]:22", false},
        {"[febf::1]:22", false},
        {"[fec0::1]:22", true},
        {"[ff02::1]:22", false},
        {"[::ffff:127.0.0.1]:17900", false},
        {"[::ffff:8.8.8.8]:53", false},
        {"[fc00::1]:22", false},
        {"[fd2f:9c0a:71e4::1]:22", false},
        {"[2001:db8:ff::9]:80", false},
        // IPv6 forms that a NAT64 gateway of the exit's network turns into IPv4: judged
        // by the IPv4 address inside.
        {"[::8.8.8.8]:53", true},
        {"[::127.0.0.1]:17900", false},
        {"[::10.0.0.1]:22", false},
        {"[::192.168.1.1]:80", false},
        {"[::169.254.169.254]:80", false},
        {"[::203.0.113.9]:22", false},
        {"[64:ff9b::8.8.8.8]:53", true},
        {"[64:ff9b::c633:6407]:80", true},
        {"[64:ff9b::127.0.0.1]:17900", false},
        {"[64:ff9b::a00:1]:22", false},
        {"[64:ff9b::172.16.0.1]:22", false},
        {"[64:ff9b::192.168.1.1]:80", false},
        {"[64:ff9b::169.254.169.254]:80", false},
        {"[64:ff9b::224.0.0.251]:5353", false},
        {"[64:ff9b::203.0.113.9]:22", false},
        {"[64:ff9b::1:8.8.8.8]:53", true},  // outside the /96: not a NAT64 form
        {"[64:ff9b:1::8.8.8.8]:53", false},
        {"[64:ff9b:1:a00::1]:22", false},
        {"[64:ff9b:1:ffff::1]:443", false},
        {"[64:ff9b:2::8.8.8.8]:53", true},
    };
    for (const auto& c : cases) EXPECT_EQ(p.allows(addr(c.dst)), c.allowed) << c.dst;

    // The host's addresses are kept current: the set is replaced, not added to.
    p.set_host_addresses({addr("203.0.113.10:0")});
    EXPECT_TRUE(p.allows(addr("203.0.113.9:22")));
    EXPECT_FALSE(p.allows(addr("203.0.113.10:22")));
}

TEST(UsernatCaps, PerClientAndTotal) {
    FlowCaps caps(2, 3);
    SockAddr a = addr("100.64.0.2:1"), a2 = addr("100.64.0.2:2"), b = addr("100.64.0.3:1"),
             c = addr("[fd2f:9c0a:71e4::4]:1");
    EXPECT_TRUE(caps.try_take(a));
    EXPECT_TRUE(caps.try_take(a2));  // the port does not matter: one client
    EXPECT_FALSE(caps.try_take(a));
    EXPECT_EQ(caps.of(a), 2u);
    EXPECT_TRUE(caps.try_take(b));
    EXPECT_FALSE(caps.try_take(c));  // the total is reached
    caps.release(a);
    EXPECT_TRUE(caps.try_take(c));
    EXPECT_EQ(caps.total(), 3u);
    caps.release(b);
    caps.release(b);  // a second release of a client without flows changes nothing
    EXPECT_EQ(caps.total(), 2u);
    EXPECT_EQ(caps.of(b), 0u);
}

TEST(UsernatPool, HandsBackWhatItKeepsWithinItsCaps) {
    PacketPool pool;
    std::vector<PacketPool::Buffer> spares;
    pool.take(spares, 8);
    EXPECT_TRUE(spares.empty());  // nothing given yet

    // A buffer comes back empty with its room; one larger than the cap, or with none,
    // is not kept.
    std::vector<PacketPool::Buffer> used;
    used.emplace_back(1420, 0xab);
    used.emplace_back(kPacketPoolBufferCap + 1, 0);
    used.emplace_back();
    pool.give(used);
    EXPECT_TRUE(used.empty());
    pool.take(spares, 8);
    ASSERT_EQ(spares.size(), 1u);
    EXPECT_TRUE(spares[0].empty());
    EXPECT_GE(spares[0].capacity(), 1420u);

    // No more than `want` in all, and never more than the pool's cap kept.
    for (size_t i = 0; i < kPacketPoolCap + 10; ++i) used.emplace_back(100);
    pool.give(used);
    pool.take(spares, 5);
    EXPECT_EQ(spares.size(), 5u);
    spares.clear();
    pool.take(spares, 2 * kPacketPoolCap);
    EXPECT_EQ(spares.size(), kPacketPoolCap - 4);
}

}  // namespace
}  // namespace vq::usernat
