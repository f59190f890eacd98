#pragma once
// What the daemon reads of an IP packet: version, fixed-header fields, addresses and the
// transport header's ports. A view never reads past its bytes; fields that the packet is
// too short to hold are not offered (check v4()/v6() first).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vq/common/bytes.h"

namespace vq {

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
