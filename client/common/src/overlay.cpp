#include "vq/common/overlay.h"

#include <arpa/inet.h>

#include <cstring>

namespace vq {

static constexpr uint8_t kV6Prefix[6] = {0xfd, 0x2f, 0x9c, 0x0a, 0x71, 0xe4};

uint32_t overlay_ipv4(uint32_t vid) {
    return (100u << 24) | ((64u + ((vid >> 16) & 63u)) << 16) | (((vid >> 8) & 255u) << 8) |
           (vid & 255u);
}

std::string ipv4_text(uint32_t host_order_addr) {
    in_addr a{htonl(host_order_addr)};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string overlay_ipv4_text(uint32_t vid) {
    return ipv4_text(overlay_ipv4(vid));
}

in6_addr overlay_ipv6(uint32_t vid) {
    in6_addr a{};
    std::memcpy(a.s6_addr, kV6Prefix, 6);
    a.s6_addr[12] = static_cast<uint8_t>(vid >> 24);
    a.s6_addr[13] = static_cast<uint8_t>(vid >> 16);
    a.s6_addr[14] = static_cast<uint8_t>(vid >> 8);
    a.s6_addr[15] = static_cast<uint8_t>(vid);
    return a;
}

std::string overlay_ipv6_text(uint32_t vid) {
    in6_addr a = overlay_ipv6(vid);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return buf;
}

bool in_overlay_v6(const in6_addr& a) {
    return std::memcmp(a.s6_addr, kV6Prefix, 6) == 0;
}

}  // namespace vq
