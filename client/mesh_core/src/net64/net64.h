#pragma once
// Address family of the data plane's UDP sockets. The data plane keeps plain IPv4
// socket addresses everywhere; the sockets are bound here, every destination passes
// through `wire` on its way to a socket and every source through `normalize` on its way
// in, so that the socket family is decided in this one place.
//
// The sockets are IPv4 only. There is no dual-stack mode (an IPv6 socket carrying IPv4
// through mapped or NAT64-synthesised addresses): it would have to hold for the main
// socket, the hole-punching sockets and the STUN queries at once, and a switch for it
// that left any of them IPv4 would make every send fail without a word.
#include <cstdint>

#include "vq/common/error.h"
#include "vq/common/sockaddr.h"

namespace vq::net64 {

using vq::net::SockAddr;

// Binds a UDP socket to 0.0.0.0:`port` and returns its descriptor, owned by the caller.
// The bind error comes back unchanged, so an address in use reads "Address already in
// use ...".
Result<int> bind_udp(uint16_t port);

// Destination as the socket needs it: unchanged on an IPv4 socket. An IPv6 destination
// stays IPv6, so its send fails and the senders pass over it.
inline SockAddr wire(const SockAddr& dest) {
    return dest;
}

// Source as the data plane compares and stores it: an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) becomes a.b.c.d with the same port; any other address is unchanged.
SockAddr normalize(const SockAddr& src);

}  // namespace vq::net64
