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

std::array<uint8_t, 16> overlay_ipv6_bytes(uint32_t vid) {
    in6_addr a = overlay_ipv6(vid);
    std::array<uint8_t, 16> out;
    std::memcpy(out.data(), a.s6_addr, out.size());
    return out;
}

std::string ipv6_text(const in6_addr& a) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return buf;
}

std::string overlay_ipv6_text(uint32_t vid) {
    return ipv6_text(overlay_ipv6(vid));
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
    // inet_pton takes exactly four decimal parts and refuses leading zeros.
    if (text.empty() || text.size() >= INET_ADDRSTRLEN) return std::nullopt;
    char buf[INET_ADDRSTRLEN] = {};
    std::memcpy(buf, text.data(), text.size());
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

uint32_t overlay_ipv4_or_derive(std::string_view text, uint32_t vid) {
    if (auto a = parse_ipv4(text); a && *a != 0) return *a;
    return overlay_ipv4(vid);
}

bool in_overlay_v6(const in6_addr& a) {
    return std::memcmp(a.s6_addr, kV6Prefix, 6) == 0;
}

std::optional<uint32_t> overlay_vid(const in6_addr& a) {
    static constexpr uint8_t kZero[6] = {};
    if (!in_overlay_v6(a) || std::memcmp(a.s6_addr + 6, kZero, 6) != 0) return std::nullopt;
    return (uint32_t(a.s6_addr[12]) << 24) | (uint32_t(a.s6_addr[13]) << 16) |
           (uint32_t(a.s6_addr[14]) << 8) | uint32_t(a.s6_addr[15]);
}

}  // namespace vq
