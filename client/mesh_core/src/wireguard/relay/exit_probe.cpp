#include "wireguard/relay/exit_probe.h"

#include <cstring>

namespace vq::wg {

namespace {

// Label form of the asked name: 7 "example" 3 "com" 0.
constexpr uint8_t kQueryName[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
constexpr uint16_t kProbeId = 0x1234;

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

uint16_t ipv4_header_checksum(std::span<const uint8_t> header) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < header.size(); i += 2)
        sum += (static_cast<uint32_t>(header[i]) << 8) | header[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

ExitProbe build_exit_probe(uint32_t source, uint32_t target) {
    static_assert(20 + 8 + 12 + sizeof kQueryName + 4 == kExitProbeLen);
    ExitProbe p{};
    uint8_t* ip = p.data();
    ip[0] = 0x45;
    put16(ip + 2, kExitProbeLen);
    put16(ip + 4, kProbeId);
    ip[8] = 64;
    ip[9] = 17;  // UDP
    put32(ip + 12, source);
    put32(ip + 16, target);
    put16(ip + 10, ipv4_header_checksum(std::span(ip, 20)));

    uint8_t* udp = ip + 20;
    put16(udp, kExitProbeSourcePort);
    put16(udp + 2, 53);
    put16(udp + 4, kExitProbeLen - 20);
    // UDP checksum 0: none.

    uint8_t* dns = udp + 8;
    put16(dns, kProbeId);
    put16(dns + 2, 0x0100);  // recursion desired
    put16(dns + 4, 1);       // one question
    std::memcpy(dns + 12, kQueryName, sizeof kQueryName);
    uint8_t* q = dns + 12 + sizeof kQueryName;
    put16(q, 1);      // A
    put16(q + 2, 1);  // IN
    return p;
}

}  // namespace vq::wg
