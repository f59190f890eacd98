#pragma once
// The exit NAT's view of a peer's packet and the packets it builds itself: the intake
// checks (what a packet must be before anything acts on it), the replies that never go
// through a TCP stack (UDP answers, the reset for a refused connection), and the
// lowering of a DNS query's advertised EDNS size.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "usernat/flow_key.h"
#include "vq/common/ip_packet.h"

namespace vq::usernat {

using vq::ipv4_header_checksum_ok;
using vq::kProtoTcp;
using vq::kProtoUdp;
using vq::kTcpAck;
using vq::kTcpFin;
using vq::kTcpRst;
using vq::kTcpSyn;

// Largest UDP payload of a reply packet: the packet stays within the overlay's 1280
// bytes with no fragment.
inline constexpr size_t kMaxUdpReplyV4 = 1280 - 20 - 8;  // 1252
inline constexpr size_t kMaxUdpReplyV6 = 1280 - 40 - 8;  // 1232

// The EDNS payload size a DNS query through the exit may advertise, so that answers
// fit into one reply packet.
inline constexpr uint16_t kEdnsClamp = 1220;

// One packet from a peer that passed the intake checks.
struct Intake {
    FlowKey key;  // proto 1 for TCP, 0 for UDP; left empty by parse_intake_head
    bool v6 = false;
    IpKey src_ip{}, dst_ip{};  // the addresses as in the packet (IPv4 as ::ffff:a.b.c.d)
    uint16_t src_port = 0, dst_port = 0;
    uint8_t ip_proto = 0;  // kProtoTcp or kProtoUdp
    size_t end = 0;        // bytes of the packet that belong to it (the IP length)
    // TCP
    uint8_t tcp_flags = 0;
    uint32_t seq = 0;
    size_t tcp_payload = 0;
    // UDP: the datagram's payload within the packet.
    size_t payload_offset = 0;
    size_t payload_len = 0;

    bool bare_syn() const { return (tcp_flags & (kTcpSyn | kTcpAck)) == kTcpSyn; }
};

// The intake checks: IPv4 (at least 20 bytes, header length within the packet, total
// length between header and packet, no fragment) or IPv6 (at least 40 bytes, payload
// within the packet, no extension header before the transport), then a complete TCP
// header (data offset 5 or more, within the packet) or UDP header (length 8 or more,
// within the packet). Every other packet gives nothing.
std::optional<Intake> parse_intake(std::span<const uint8_t> packet);
// The same checks without the flow's key built (its addresses and ports are read all
// the same); key_of() builds it where it is wanted.
std::optional<Intake> parse_intake_head(std::span<const uint8_t> packet);
FlowKey key_of(const Intake& in);
// The destination alone, as the key has it.
SockAddr destination_of(const Intake& in);

// The reply packet that carries `payload` from the flow's destination back to its
// client: DF, TTL/hop limit 64, checksums filled (a computed UDP checksum of 0 is sent
// as 0xFFFF). Nothing when the two addresses differ in family or the payload is over
// kMaxUdpReplyV4 / kMaxUdpReplyV6 bytes.
std::optional<std::vector<uint8_t>> build_udp_reply(const FlowKey& key,
                                                    std::span<const uint8_t> payload);

// The reset that answers a refused connection attempt: RST+ACK from the destination,
// acknowledging the SYN (and any data it carried), built like the UDP replies.
std::optional<std::vector<uint8_t>> build_tcp_reset(const Intake& syn);

// Lowers the EDNS UDP payload size of a DNS message's OPT record to kEdnsClamp when it
// advertises more. Changes at most two bytes; a message it cannot follow is left alone.
void clamp_edns_bufsize(std::span<uint8_t> message);

}  // namespace vq::usernat
