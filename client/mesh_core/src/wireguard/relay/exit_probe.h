#pragma once
// The exit probe: a DNS query over UDP, as it would leave this device's overlay
// address for a public resolver. Sent through an exit peer, an answer from the
// resolver proves that the exit passes traffic to the internet and back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vq::wg {

// 20-byte IPv4 header, 8-byte UDP header, 29-byte query for the A record of one fixed
// name of two labels (7 and 3 letters).
inline constexpr size_t kExitProbeLen = 57;
inline constexpr uint16_t kExitProbeSourcePort = 45001;
using ExitProbe = std::array<uint8_t, kExitProbeLen>;

// `source` and `target` are IPv4 addresses in host byte order.
ExitProbe build_exit_probe(uint32_t source, uint32_t target);

// The RFC 791 header checksum: the one's complement of the one's-complement sum of the
// header's 16-bit words, taken with the checksum field as it stands (zero to compute
// it; a header carrying its checksum sums to zero, so this returns 0 for it).
uint16_t ipv4_header_checksum(std::span<const uint8_t> header);

}  // namespace vq::wg
