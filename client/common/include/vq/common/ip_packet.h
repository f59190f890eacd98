#pragma once
// What the daemon reads of an IP packet: version, fixed-header fields, addresses and the
// transport header's ports. A view never reads past its bytes; fields that the packet is
// too short to hold are not offered (check v4()/v6() first). Also the protocol numbers
// and TCP flags the packet code tests for, and the Internet checksum.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "vq/common/bytes.h"

namespace vq {

// IPv4 protocol / IPv6 next-header numbers.
inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr uint8_t kProtoIcmpV6 = 58;

// TCP header flags (byte 13).
inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;
inline constexpr uint8_t kTcpCwr = 0x80;

// The Internet checksum (RFC 1071). The running sum is kept unfolded and in the byte
// order of the data: a one's-complement sum comes out the same in either byte order
// once folded, so summing 32-bit words as they lie needs neither swaps nor carry
// handling inside the loop, and the finished field is stored back as it came
// (store_checksum). Each span is summed as if it began on an even offset.
uint64_t checksum_add(uint64_t sum, std::span<const uint8_t> data);
// The sum folded to 16 bits, not inverted: 0xFFFF over bytes that carry their own
// correct checksum.
uint16_t checksum_fold(uint64_t sum);
// The value of a checksum field: the folded sum inverted.
inline uint16_t checksum_finish(uint64_t sum) {
    return static_cast<uint16_t>(~checksum_fold(sum));
}
inline void store_checksum(uint8_t* at, uint16_t c) {
    std::memcpy(at, &c, 2);
}
// Whether a complete IPv4 header's checksum verifies.
inline bool ipv4_header_checksum_ok(std::span<const uint8_t> header) {
    return checksum_fold(checksum_add(0, header)) == 0xFFFF;
}

// The sum of the pseudo-header of a transport segment of `len` bytes of `proto`, with
// the addresses taken from the fixed IP header at the front of `packet` (IPv4: 20
// bytes, IPv6: 40).
uint64_t pseudo_header_sum(std::span<const uint8_t> packet, bool v6, uint8_t proto, size_t len);

// What a UDP checksum field of zero means. Over IPv4 a sender may leave the checksum
// out (zero), so a datagram received from elsewhere may carry it: NoChecksum accepts
// it. A datagram built here never does (a computed zero goes out as all ones):
// Verify checks it like any other value.
enum class UdpZeroChecksum { Verify, NoChecksum };

// Whether the TCP or UDP checksum of `transport` (the segment, header and payload, that
// follows the fixed IP header at the front of `packet`) verifies, pseudo-header included:
// for a caller that has read the IP header already.
bool transport_checksum_ok(std::span<const uint8_t> packet, bool v6, uint8_t proto,
                           std::span<const uint8_t> transport, UdpZeroChecksum zero);
// The same for a whole packet; false for anything but a complete, unfragmented IPv4 or
// IPv6 packet carrying at least a TCP or UDP header.
bool transport_checksum_ok(std::span<const uint8_t> packet, UdpZeroChecksum zero);

class IpPacketView {
  public:
    static constexpr size_t kV4MinHeader = 20;
    static constexpr size_t kV6Header = 40;

    explicit IpPacketView(std::span<const uint8_t> bytes) : p_(bytes) {}

    std::span<const uint8_t> bytes() const { return p_; }
    // The version nibble; 0 for an empty packet.
    uint8_t version() const { return p_.empty() ? 0 : p_[0] >> 4; }
    // Version 4 with the 20-byte fixed header present.
    bool v4() const { return p_.size() >= kV4MinHeader && version() == 4; }
    // Version 6 with the 40-byte fixed header present.
    bool v6() const { return p_.size() >= kV6Header && version() == 6; }

    // IPv4 only: addresses in host byte order.
    uint32_t v4_source() const { return load_be32(p_.data() + 12); }
    uint32_t v4_destination() const { return load_be32(p_.data() + 16); }
    // IPv6 only.
    std::span<const uint8_t, 16> v6_source() const { return p_.subspan<8, 16>(); }
    std::span<const uint8_t, 16> v6_destination() const { return p_.subspan<24, 16>(); }

    // IPv4: IHL x 4 (may be below 20 in a malformed packet); IPv6: 40; else 0.
    size_t header_len() const {
        if (v4()) return static_cast<size_t>(p_[0] & 0x0F) * 4;
        return v6() ? kV6Header : 0;
    }
    // IPv4 only: more-fragments set or a non-zero fragment offset.
    bool v4_fragment() const { return (load_be16(p_.data() + 6) & 0x3FFF) != 0; }
    // IPv4 protocol or IPv6 next header (extension headers are not followed).
    uint8_t protocol() const { return v4() ? p_[9] : v6() ? p_[6] : 0; }
    // The length the header states for the whole packet (IPv4 total length, IPv6 40 +
    // payload length); nothing without a full fixed header.
    std::optional<size_t> stated_len() const {
        if (v4()) return load_be16(p_.data() + 2);
        if (v6()) return kV6Header + load_be16(p_.data() + 4);
        return std::nullopt;
    }
    // The bytes after the IP header; empty (at the packet's end) without a fixed header
    // or when the header claims more than there is.
    std::span<const uint8_t> transport() const {
        size_t h = header_len();
        return p_.subspan(h == 0 ? p_.size() : std::min(h, p_.size()));
    }
    // TCP and UDP ports, when the transport header holds them.
    std::optional<uint16_t> source_port() const { return port_at(0); }
    std::optional<uint16_t> destination_port() const { return port_at(2); }

  private:
    std::optional<uint16_t> port_at(size_t off) const {
        auto t = transport();
        if (t.size() < off + 2) return std::nullopt;
        return load_be16(t.data() + off);
    }
    std::span<const uint8_t> p_;
};

}  // namespace vq
