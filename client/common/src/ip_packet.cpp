#include "vq/common/ip_packet.h"

namespace vq {

namespace {

// Four 64-bit lanes; compilers turn these into vector code on any x86-64 (two SSE2
// registers) and on ARM.
typedef uint64_t U64x4 __attribute__((vector_size(32)));

// Adds the next word of `Word`'s size to the sum as it lies, and steps past it.
template <typename Word>
inline void add_word(uint64_t& sum, const uint8_t*& p, size_t& n) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
    p += sizeof w;
    n -= sizeof w;
}

}  // namespace

uint64_t checksum_add(uint64_t sum, std::span<const uint8_t> data) {
    const uint8_t* p = data.data();
    size_t n = data.size();
    if (n >= 64) {
        // Each lane adds the two 32-bit words of its 64-bit word, less than 2^33 a step:
        // the eight lanes add up without overflowing for any span below 16 GiB.
        U64x4 a{}, b{};
        const U64x4 low{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
        while (n >= 64) {
            U64x4 x, y;
            std::memcpy(&x, p, sizeof(x));
            std::memcpy(&y, p + sizeof(x), sizeof(y));
            a += (x & low) + (x >> 32);
            b += (y & low) + (y >> 32);
            p += 64;
            n -= 64;
        }
        a += b;
        uint64_t lanes = a[0] + a[1] + a[2] + a[3];
        sum += lanes;
        if (sum < lanes) ++sum;  // the carry out goes back in, as one's complement wants
    }
    while (n >= 4) add_word<uint32_t>(sum, p, n);
    if (n >= 2) add_word<uint16_t>(sum, p, n);
    if (n) {
        uint8_t last[2] = {*p, 0};
        uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    return sum;
}

uint16_t checksum_fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint64_t pseudo_header_sum(std::span<const uint8_t> packet, bool v6, uint8_t proto, size_t len) {
    uint8_t tail[8] = {};
    store_be32(tail, static_cast<uint32_t>(len));
    tail[7] = proto;
    if (v6) return checksum_add(checksum_add(0, packet.subspan(8, 32)), std::span(tail, 8));
    // IPv4: zero, protocol, 16-bit length.
    uint8_t v4_tail[4] = {0, proto, tail[2], tail[3]};
    return checksum_add(checksum_add(0, packet.subspan(12, 8)), std::span(v4_tail, 4));
}

bool transport_checksum_ok(std::span<const uint8_t> packet, bool v6, uint8_t proto,
                           std::span<const uint8_t> transport, UdpZeroChecksum zero) {
    if (zero == UdpZeroChecksum::NoChecksum && proto == kProtoUdp && !v6 && transport.size() >= 8 &&
        transport[6] == 0 && transport[7] == 0)
        return true;
    uint64_t sum = pseudo_header_sum(packet, v6, proto, transport.size());
    return checksum_fold(checksum_add(sum, transport)) == 0xFFFF;
}

bool transport_checksum_ok(std::span<const uint8_t> packet, UdpZeroChecksum zero) {
    IpPacketView ip(packet);
    if (!ip.v4() && !ip.v6()) return false;
    size_t header = ip.header_len();
    size_t total = *ip.stated_len();
    if (header < IpPacketView::kV4MinHeader || total < header || total > packet.size())
        return false;
    if (ip.v4() && ip.v4_fragment()) return false;
    uint8_t proto = ip.protocol();
    if (proto != kProtoTcp && proto != kProtoUdp) return false;
    std::span<const uint8_t> transport = packet.subspan(header, total - header);
    if (transport.size() < (proto == kProtoTcp ? 20u : 8u)) return false;
    return transport_checksum_ok(packet, ip.v6(), proto, transport, zero);
}

}  // namespace vq
