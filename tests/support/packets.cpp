#include "packets.h"

#include <algorithm>

#include "vq/common/bytes.h"

namespace vq::test {

Bytes ipv4_packet(uint32_t src, uint32_t dst, uint8_t protocol, std::span<const uint8_t> transport,
                  uint16_t frag, uint8_t ihl) {
    Bytes p(20, 0);
    p[0] = static_cast<uint8_t>(0x40 | (ihl & 0x0F));
    store_be16(&p[2], static_cast<uint16_t>(20 + transport.size()));
    store_be16(&p[6], frag);
    p[8] = 64;
    p[9] = protocol;
    store_be32(&p[12], src);
    store_be32(&p[16], dst);
    p.insert(p.end(), transport.begin(), transport.end());
    return p;
}

Bytes ipv6_packet(const std::array<uint8_t, 16>& src, const std::array<uint8_t, 16>& dst,
                  uint8_t next_header, std::span<const uint8_t> transport) {
    Bytes p(40, 0);
    p[0] = 0x60;
    store_be16(&p[4], static_cast<uint16_t>(transport.size()));
    p[6] = next_header;
    p[7] = 64;
    std::copy(src.begin(), src.end(), p.begin() + 8);
    std::copy(dst.begin(), dst.end(), p.begin() + 24);
    p.insert(p.end(), transport.begin(), transport.end());
    return p;
}

Bytes tcp_header(uint16_t dport, uint8_t flags, size_t len) {
    Bytes t(20, 0);
    store_be16(&t[0], 50000);
    store_be16(&t[2], dport);
    t[12] = 0x50;
    t[13] = flags;
    t.resize(len);
    return t;
}

Bytes udp_header(uint16_t dport, size_t len) {
    Bytes u(8, 0);
    store_be16(&u[0], 50000);
    store_be16(&u[2], dport);
    u.resize(len);
    return u;
}

Bytes transport_for(uint8_t protocol, uint16_t dport, uint8_t tcp_flags) {
    if (protocol == kTcp) return tcp_header(dport, tcp_flags);
    if (protocol == kUdp) return udp_header(dport);
    Bytes t(8, 0);
    store_be16(&t[2], dport);
    return t;
}

}  // namespace vq::test
