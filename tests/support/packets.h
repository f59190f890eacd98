#pragma once
// IP packets for tests: a fixed header with the given addresses and protocol, then the
// transport header (and whatever follows). Total and payload lengths are filled in.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vq/common/ip_packet.h"

namespace vq::test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kIcmp = vq::kProtoIcmp;
inline constexpr uint8_t kTcp = vq::kProtoTcp;
inline constexpr uint8_t kUdp = vq::kProtoUdp;
inline constexpr uint8_t kIcmpV6 = vq::kProtoIcmpV6;
using vq::kTcpAck;
using vq::kTcpSyn;

// `frag` is the flags and fragment offset field (0x4000: don't fragment); `ihl` the
// header length in 32-bit words (only 20 bytes are written whatever it says).
Bytes ipv4_packet(uint32_t src, uint32_t dst, uint8_t protocol, std::span<const uint8_t> transport,
                  uint16_t frag = 0x4000, uint8_t ihl = 5);
Bytes ipv6_packet(const std::array<uint8_t, 16>& src, const std::array<uint8_t, 16>& dst,
                  uint8_t next_header, std::span<const uint8_t> transport);

// A TCP header of `len` bytes from port 50000 to `dport` with `flags` (cut short when
// `len` is below 20), and a UDP header likewise.
Bytes tcp_header(uint16_t dport, uint8_t flags, size_t len = 20);
Bytes udp_header(uint16_t dport, size_t len = 8);
// The transport header that fits the protocol: TCP or UDP to `dport`, else 8 zero bytes.
Bytes transport_for(uint8_t protocol, uint16_t dport = 0, uint8_t tcp_flags = kTcpSyn);

}  // namespace vq::test
