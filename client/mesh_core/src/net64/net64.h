#pragma once
// Address family of the data plane's UDP sockets and the NAT64 hooks. The data plane
// keeps plain IPv4 socket addresses everywhere; every destination passes through
// `wire` on its way to a socket and every source through `normalize` on its way in.
//
// The process runs IPv4 sockets unless dual-stack mode is switched on with
// `set_dual_stack(true)`; nothing in the product does that today, the mode is kept
// so that an IPv6-only network with NAT64 can be served without touching callers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "vq/common/error.h"
#include "vq/common/sockaddr.h"

namespace vq::net64 {

using vq::net::SockAddr;
using Nat64Prefix = std::array<uint8_t, 12>;

// Binds a UDP socket on `port` (0.0.0.0, or [::] with IPV6_V6ONLY off in dual-stack
// mode) and returns its descriptor, owned by the caller. The bind error comes back
// unchanged, so an address in use reads "Address already in use ...".
Result<int> bind_udp(uint16_t port);
Result<int> bind_dual_stack(uint16_t port);

// Whether the socket's local address is IPv6 (false when it cannot be read).
bool is_dual_stack(int fd);
bool dual_stack_active();
void set_dual_stack(bool on);

// NAT64 discovery (RFC 7050); only in dual-stack mode. Returns a line for the log
// when the prefix state changed, nothing otherwise.
std::optional<std::string> refresh_nat64();

// The stored prefix; setting or clearing it directly is for callers that learned it
// elsewhere (and for tests).
std::optional<Nat64Prefix> nat64_prefix();
void set_nat64_prefix(const std::optional<Nat64Prefix>& prefix);

// Destination as the socket needs it. IPv4 sockets: unchanged. Dual-stack: an IPv4
// destination becomes prefix + address (NAT64) or ::ffff:a.b.c.d, same port, flow
// information and scope 0; IPv6 destinations stay as they are.
SockAddr wire(const SockAddr& dest);
SockAddr wire_with(const SockAddr& dest, const std::optional<Nat64Prefix>& prefix);

// Source as the data plane compares and stores it: IPv4-mapped or NAT64-synthesised
// IPv6 addresses become the IPv4 address with the same port; others are unchanged.
SockAddr normalize(const SockAddr& src);

}  // namespace vq::net64
