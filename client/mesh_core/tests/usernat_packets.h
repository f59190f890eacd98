#pragma once
// Packets as a peer of the exit sends them, for the exit NAT's tests: IPv4 or IPv6
// around a TCP or UDP header, with correct lengths and checksums unless a test breaks
// them on purpose.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "packets.h"
#include "usernat/packet.h"
#include "vq/common/bytes.h"

namespace vq::usernat::test {

using vq::test::Bytes;

inline void put16(Bytes& b, size_t at, uint16_t v) {
    vq::store_be16(&b[at], v);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
    vq::store_be32(&b[at], v);
}

inline SockAddr addr(const std::string& text) {
    return *SockAddr::parse(text);
}

// A transport header of `proto` from `src` to `dst` with `payload` after it; the
// checksum is left 0 (ip_packet fills it).
inline Bytes tcp_segment(const FlowKey& k, uint8_t flags, uint32_t seq = 1000,
                         const Bytes& payload = {}) {
    Bytes t(20, 0);
    put16(t, 0, k.src.port());
    put16(t, 2, k.dst.port());
    put32(t, 4, seq);
    t[12] = 5 << 4;
    t[13] = flags;
    put16(t, 14, 65535);
    t.insert(t.end(), payload.begin(), payload.end());
    return t;
}
inline Bytes udp_datagram(const FlowKey& k, const Bytes& payload) {
    Bytes u(8, 0);
    put16(u, 0, k.src.port());
    put16(u, 2, k.dst.port());
    put16(u, 4, static_cast<uint16_t>(8 + payload.size()));
    u.insert(u.end(), payload.begin(), payload.end());
    return u;
}

// The IP packet around `l4`, from k.src to k.dst, with the IPv4 header checksum and the
// transport checksum filled.
inline Bytes ip_packet(const FlowKey& k, uint8_t proto, const Bytes& l4) {
    Bytes p;
    if (k.src.is_v4()) {
        p = vq::test::ipv4_packet(k.src.v4_host(), k.dst.v4_host(), proto, l4);
        store_checksum(&p[10], checksum_finish(checksum_add(0, {p.data(), 20})));
    } else {
        in6_addr s = k.src.v6_addr(), d = k.dst.v6_addr();
        std::array<uint8_t, 16> src, dst;
        std::copy(s.s6_addr, s.s6_addr + 16, src.begin());
        std::copy(d.s6_addr, d.s6_addr + 16, dst.begin());
        p = vq::test::ipv6_packet(src, dst, proto, l4);
    }
    size_t l4_at = p.size() - l4.size();
    uint64_t sum =
        k.src.is_v4() ? checksum_add(0, {p.data() + 12, 8}) : checksum_add(0, {p.data() + 8, 32});
    Bytes pseudo(4, 0);
    put16(pseudo, 0, static_cast<uint16_t>(l4.size()));
    put16(pseudo, 2, proto);
    sum = checksum_add(sum, pseudo);
    uint16_t c = checksum_finish(checksum_add(sum, {p.data() + l4_at, l4.size()}));
    if (proto == kProtoUdp && c == 0) c = 0xffff;
    store_checksum(&p[l4_at + (proto == kProtoTcp ? 16 : 6)], c);
    return p;
}

inline Bytes syn_packet(const FlowKey& k, uint32_t seq = 1000) {
    return ip_packet(k, kProtoTcp, tcp_segment(k, kTcpSyn, seq));
}
inline Bytes udp_packet(const FlowKey& k, const Bytes& payload) {
    return ip_packet(k, kProtoUdp, udp_datagram(k, payload));
}

// A DNS query for "example.com" A, with an OPT record advertising `edns` bytes when
// `edns` is not 0.
inline Bytes dns_query(uint16_t edns) {
    Bytes m = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const char* label : {"example", "com"}) {
        m.push_back(static_cast<uint8_t>(std::string(label).size()));
        for (const char* c = label; *c; ++c) m.push_back(static_cast<uint8_t>(*c));
    }
    m.insert(m.end(), {0, 0, 1, 0, 1});
    if (edns) {
        m[11] = 1;
        Bytes opt = {0, 0, 41, 0, 0, 0, 0, 0, 0, 0, 0};
        put16(opt, 3, edns);
        m.insert(m.end(), opt.begin(), opt.end());
    }
    return m;
}

// The advertised size of a message's OPT record at the position dns_query puts it.
inline uint16_t opt_size_of_query(const Bytes& m) {
    return static_cast<uint16_t>((m[m.size() - 8] << 8) | m[m.size() - 7]);
}

}  // namespace vq::usernat::test
