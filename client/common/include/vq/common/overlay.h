#pragma once
// Overlay addressing of a virtual id (vid).
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq {

inline constexpr uint32_t kOverlayV4Prefix = 0x64400000;  // 100.64.0.0/10
inline constexpr uint32_t kOverlayV4Mask = 0xFFC00000;

// 100.(64 + ((vid >> 16) & 63)).((vid >> 8) & 255).(vid & 255), host byte order.
uint32_t overlay_ipv4(uint32_t vid);
std::string overlay_ipv4_text(uint32_t vid);
// fd2f:9c0a:71e4:0:0:0:hi:lo
in6_addr overlay_ipv6(uint32_t vid);
std::array<uint8_t, 16> overlay_ipv6_bytes(uint32_t vid);
inline in6_addr to_in6(const std::array<uint8_t, 16>& b) {
    in6_addr a{};
    for (size_t i = 0; i < b.size(); ++i) a.s6_addr[i] = b[i];
    return a;
}
std::string overlay_ipv6_text(uint32_t vid);

// The text as a dotted IPv4 address when it is one other than 0.0.0.0, else the overlay
// address of the vid. Host byte order.
uint32_t overlay_ipv4_or_derive(std::string_view text, uint32_t vid);

inline bool in_overlay_v4(uint32_t host_order_addr) {
    return (host_order_addr & kOverlayV4Mask) == kOverlayV4Prefix;
}
// Inside fd2f:9c0a:71e4::/48, the overlay's whole range (routing: what is not in it is
// bound for the internet).
bool in_overlay_v6(const in6_addr& a);
// The vid a device's overlay IPv6 address carries (the reverse of overlay_ipv6): only
// inside fd2f:9c0a:71e4::/96, the range that overlay_ipv6 hands out. The rest of the /48
// is no device's, so fd2f:9c0a:71e4:ffff::2 names none (not vid 2).
std::optional<uint32_t> overlay_vid(const in6_addr& a);
// An overlay IPv4 that can be a device's: inside 100.64.0.0/10 and not its network
// address 100.64.0.0.
inline bool device_overlay_v4(uint32_t host_order_addr) {
    return in_overlay_v4(host_order_addr) && host_order_addr != kOverlayV4Prefix;
}

std::string ipv4_text(uint32_t host_order_addr);
// Standard compressed text of an IPv6 address.
std::string ipv6_text(const in6_addr& a);
// A dotted IPv4 address (four decimal parts, no leading zeros), host byte order.
std::optional<uint32_t> parse_ipv4(std::string_view text);

}  // namespace vq
