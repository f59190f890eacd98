#include "usernat/packet.h"

#include <arpa/inet.h>

#include <cstring>

#include "vq/common/bytes.h"
#include "vq/common/ip_packet.h"

namespace vq::usernat {

namespace {

using vq::load_be16;
using vq::load_be32;
using vq::store_be16;
using vq::store_be32;

constexpr size_t kV4Header = 20;
constexpr size_t kV6Header = 40;
constexpr size_t kUdpHeader = 8;
constexpr size_t kTcpHeader = 20;
constexpr uint8_t kTtl = 64;

SockAddr v4_at(const uint8_t* a, uint16_t port) {
    in_addr ia{};
    std::memcpy(&ia, a, 4);
    return SockAddr::v4(ia, port);
}
SockAddr v6_at(const uint8_t* a, uint16_t port) {
    in6_addr ia{};
    std::memcpy(ia.s6_addr, a, 16);
    return SockAddr::v6(ia, port);
}

// An IP header from `from` to `to` carrying `l4_len` bytes of `proto`, followed by room
// for them; nothing when the families differ.
std::optional<std::vector<uint8_t>> ip_frame(const SockAddr& from, const SockAddr& to,
                                             uint8_t proto, size_t l4_len) {
    if (from.family() != to.family() || from.empty()) return std::nullopt;
    std::vector<uint8_t> p;
    if (from.is_v4()) {
        p.assign(kV4Header + l4_len, 0);
        p[0] = 0x45;
        store_be16(&p[2], static_cast<uint16_t>(kV4Header + l4_len));
        store_be16(&p[6], 0x4000);  // don't fragment
        p[8] = kTtl;
        p[9] = proto;
        in_addr s = from.v4_addr(), d = to.v4_addr();
        std::memcpy(&p[12], &s, 4);
        std::memcpy(&p[16], &d, 4);
        store_checksum(&p[10], checksum_finish(checksum_add(0, {p.data(), kV4Header})));
    } else {
        p.assign(kV6Header + l4_len, 0);
        p[0] = 0x60;
        store_be16(&p[4], static_cast<uint16_t>(l4_len));
        p[6] = proto;
        p[7] = kTtl;
        in6_addr s = from.v6_addr(), d = to.v6_addr();
        std::memcpy(&p[8], s.s6_addr, 16);
        std::memcpy(&p[24], d.s6_addr, 16);
    }
    return p;
}

}  // namespace

IpKey ip_key(const SockAddr& a) {
    IpKey k{};
    if (a.is_v4()) {
        k[10] = k[11] = 0xff;
        in_addr v = a.v4_addr();
        std::memcpy(k.data() + 12, &v, 4);
    } else if (a.is_v6()) {
        in6_addr v = a.v6_addr();
        std::memcpy(k.data(), v.s6_addr, 16);
    }
    return k;
}

static SockAddr address_of(bool v6, const IpKey& ip, uint16_t port) {
    return v6 ? v6_at(ip.data(), port) : v4_at(ip.data() + 12, port);
}

SockAddr destination_of(const Intake& in) {
    return address_of(in.v6, in.dst_ip, in.dst_port);
}

FlowKey key_of(const Intake& in) {
    uint8_t proto = in.ip_proto == kProtoTcp ? kFlowTcp : kFlowUdp;
    return FlowKey{address_of(in.v6, in.src_ip, in.src_port), destination_of(in), proto};
}

std::optional<Intake> parse_intake(std::span<const uint8_t> p) {
    auto in = parse_intake_head(p);
    if (in) in->key = key_of(*in);
    return in;
}

std::optional<Intake> parse_intake_head(std::span<const uint8_t> p) {
    vq::IpPacketView ip(p);
    if (!ip.v4() && !ip.v6()) return std::nullopt;
    Intake in;
    size_t l4 = ip.header_len();
    size_t total = *ip.stated_len();
    if (ip.v4()) {
        if (l4 < kV4Header || l4 > p.size() || total < l4 || total > p.size()) return std::nullopt;
        // A fragment's transport header is elsewhere (or incomplete); relaying it
        // would hand bytes of the middle of a datagram to whatever port they name.
        if (ip.v4_fragment()) return std::nullopt;
    } else if (total > p.size()) {
        return std::nullopt;
    }
    in.ip_proto = ip.protocol();
    in.end = total;
    bool v4 = ip.v4();
    const uint8_t* src = p.data() + (v4 ? 12 : 8);
    const uint8_t* dst = p.data() + (v4 ? 16 : 24);
    const uint8_t* t = p.data() + l4;
    size_t avail = in.end - l4;
    uint16_t sport = 0, dport = 0;
    if (in.ip_proto == kProtoTcp) {
        if (avail < kTcpHeader) return std::nullopt;
        size_t off = size_t(t[12] >> 4) * 4;
        if (off < kTcpHeader || off > avail) return std::nullopt;
        sport = load_be16(t);
        dport = load_be16(t + 2);
        in.seq = load_be32(t + 4);
        in.tcp_flags = t[13];
        in.tcp_payload = avail - off;
    } else if (in.ip_proto == kProtoUdp) {
        if (avail < kUdpHeader) return std::nullopt;
        size_t len = load_be16(t + 4);
        if (len < kUdpHeader || len > avail) return std::nullopt;
        sport = load_be16(t);
        dport = load_be16(t + 2);
        in.payload_offset = l4 + kUdpHeader;
        in.payload_len = len - kUdpHeader;
    } else {
        return std::nullopt;
    }
    in.v6 = !v4;
    if (v4) {
        in.src_ip[10] = in.src_ip[11] = in.dst_ip[10] = in.dst_ip[11] = 0xff;
        std::memcpy(in.src_ip.data() + 12, src, 4);
        std::memcpy(in.dst_ip.data() + 12, dst, 4);
    } else {
        std::memcpy(in.src_ip.data(), src, 16);
        std::memcpy(in.dst_ip.data(), dst, 16);
    }
    in.src_port = sport;
    in.dst_port = dport;
    return in;
}

std::optional<std::vector<uint8_t>> build_udp_reply(const FlowKey& key,
                                                    std::span<const uint8_t> payload) {
    if (key.src.family() != key.dst.family()) return std::nullopt;
    size_t limit = key.dst.is_v4() ? kMaxUdpReplyV4 : kMaxUdpReplyV6;
    if (payload.size() > limit) return std::nullopt;
    size_t l4_len = kUdpHeader + payload.size();
    auto p = ip_frame(key.dst, key.src, kProtoUdp, l4_len);
    if (!p) return std::nullopt;
    uint8_t* u = p->data() + (p->size() - l4_len);
    store_be16(u, key.dst.port());
    store_be16(u + 2, key.src.port());
    store_be16(u + 4, static_cast<uint16_t>(l4_len));
    if (!payload.empty()) std::memcpy(u + kUdpHeader, payload.data(), payload.size());
    uint64_t sum = pseudo_header_sum(*p, key.dst.is_v6(), kProtoUdp, l4_len);
    uint16_t c = checksum_finish(checksum_add(sum, {u, l4_len}));
    store_checksum(u + 6, c == 0 ? 0xffff : c);
    return p;
}

std::optional<std::vector<uint8_t>> build_tcp_reset(const Intake& syn) {
    const FlowKey& key = syn.key;
    auto p = ip_frame(key.dst, key.src, kProtoTcp, kTcpHeader);
    if (!p) return std::nullopt;
    uint8_t* t = p->data() + (p->size() - kTcpHeader);
    store_be16(t, key.dst.port());
    store_be16(t + 2, key.src.port());
    store_be32(t + 4, 0);
    // The SYN counts one in sequence space, so do a FIN and any data it carried.
    uint32_t consumed = static_cast<uint32_t>(syn.tcp_payload) + ((syn.tcp_flags & kTcpSyn) != 0) +
                        ((syn.tcp_flags & kTcpFin) != 0);
    store_be32(t + 8, syn.seq + consumed);
    t[12] = 5 << 4;
    t[13] = kTcpRst | kTcpAck;
    uint64_t sum = pseudo_header_sum(*p, key.dst.is_v6(), kProtoTcp, kTcpHeader);
    store_checksum(t + 16, checksum_finish(checksum_add(sum, {t, kTcpHeader})));
    return p;
}

void clamp_edns_bufsize(std::span<uint8_t> m) {
    constexpr size_t kHeader = 12;
    if (m.size() < kHeader) return;
    size_t arcount = load_be16(&m[10]);
    if (arcount == 0) return;
    size_t pos = kHeader;
    // Skips one name; false when it runs past the end.
    auto skip_name = [&]() {
        while (true) {
            if (pos >= m.size()) return false;
            uint8_t b = m[pos];
            if (b == 0) {
                pos += 1;
                return true;
            }
            if ((b & 0xc0) == 0xc0) {
                pos += 2;
                return pos <= m.size();
            }
            pos += 1 + size_t(b);
        }
    };
    for (size_t q = load_be16(&m[4]); q > 0; --q) {
        if (!skip_name()) return;
        pos += 4;
        if (pos > m.size()) return;
    }
    for (size_t r = size_t(load_be16(&m[6])) + load_be16(&m[8]); r > 0; --r) {
        if (!skip_name()) return;
        if (pos + 10 > m.size()) return;
        pos += 10 + size_t(load_be16(&m[pos + 8]));
        if (pos > m.size()) return;
    }
    for (; arcount > 0; --arcount) {
        if (!skip_name()) return;
        if (pos + 4 > m.size()) return;
        if (load_be16(&m[pos]) == 41) {
            if (load_be16(&m[pos + 2]) > kEdnsClamp) store_be16(&m[pos + 2], kEdnsClamp);
            return;
        }
        if (pos + 10 > m.size()) return;
        pos += 10 + size_t(load_be16(&m[pos + 8]));
        if (pos > m.size()) return;
    }
}

}  // namespace vq::usernat
