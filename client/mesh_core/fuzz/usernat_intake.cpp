// Feeds arbitrary packets through the exit NAT's intake checks and, for what passes,
// the EDNS clamp, the destination policy and the packets built in answer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "usernat/packet.h"
#include "usernat/policy.h"

using namespace vq::usernat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> packet(data, data + size);
    auto in = parse_intake(packet);

    // The clamp on the raw bytes as a DNS message: at most two bytes change.
    std::vector<uint8_t> message(data, data + size);
    clamp_edns_bufsize(message);
    size_t changed = 0;
    for (size_t i = 0; i < size; ++i) changed += message[i] != data[i];
    if (changed > 2) __builtin_trap();

    if (!in) return 0;
    if (in->end > packet.size()) __builtin_trap();
    if (in->ip_proto == kProtoUdp) {
        if (in->payload_offset + in->payload_len > in->end) __builtin_trap();
        std::span<uint8_t> payload(packet.data() + in->payload_offset, in->payload_len);
        clamp_edns_bufsize(payload);
        static DestinationPolicy policy;
        (void)policy.allows(in->key.dst);
        FlowKey back = in->key;
        auto reply = build_udp_reply(back, payload);
        if (reply && (!vq::transport_checksum_ok(*reply, vq::UdpZeroChecksum::Verify) ||
                      reply->size() > 1280))
            __builtin_trap();
    } else {
        auto rst = build_tcp_reset(*in);
        if (!rst || !vq::transport_checksum_ok(*rst, vq::UdpZeroChecksum::Verify)) __builtin_trap();
    }
    return 0;
}
