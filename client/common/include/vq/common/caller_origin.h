#pragma once
// Who calls a listener of this device (room host, share server, room channel), decided
// from what the kernel knows of the connection, never from what the caller says:
//   1. A source that is one of this machine's own addresses (loopback, the LAN ones and
//      the overlay ones alike) is a local caller: any local user can send from them, so
//      the listener asks the kernel who owns the calling socket.
//   2. A source in a device range (an overlay IPv6 inside fd2f:9c0a:71e4::/96, an
//      overlay IPv4 of 100.64.0.0/10 other than its network address) whose packets came
//      in on the tunnel adapter is that device: only the data plane puts packets there,
//      and only from the peer whose address they carry.
//   3. Anyone else is a stranger, whatever its address says.
//
// The tunnel adapter is the daemon's "utun<N>". The setting CORVANE_TUNNEL_IFACE names
// other interfaces instead (comma-separated), for tests that put overlay addresses on a
// veth or on lo. With it set, the addresses on the named interfaces, other than the
// connection's own local address, stand for the other devices of that test's mesh: one
// namespace then holds several devices, as a real machine never does.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// An address of this machine and the interface it is on. IPv4 as ::ffff:a.b.c.d.
struct HostAddress {
    in6_addr addr{};
    std::string ifname;
};

// What the kernel says of one accepted connection. IPv4 as ::ffff:a.b.c.d.
struct ConnectionFacts {
    in6_addr peer{};
    in6_addr local{};
    // The interface the connection's packets arrived on; empty when not known.
    std::string ingress;
};

struct CallerOrigin {
    enum class Kind { local, device, stranger };
    Kind kind = Kind::stranger;
    std::optional<uint32_t> vid;   // a device calling over IPv6
    std::optional<uint32_t> ipv4;  // a device calling over IPv4 (host order)

    bool local() const { return kind == Kind::local; }
    bool device() const { return kind == Kind::device; }
};

// The interfaces whose packets carry a device's identity.
struct TunnelInterfaces {
    std::vector<std::string> names;  // empty: the daemon's adapters, "utun<N>"

    bool contains(std::string_view ifname) const;
    bool named() const { return !names.empty(); }
    // From CORVANE_TUNNEL_IFACE, read now.
    static TunnelInterfaces from_env();
};

// The rule, on given facts (no I/O).
CallerOrigin caller_origin(const ConnectionFacts& c, const std::vector<HostAddress>& host,
                           const TunnelInterfaces& tunnel);
// The rule with this machine's addresses and the setting as they are now.
CallerOrigin caller_origin_now(const ConnectionFacts& c);

// Every address on this machine's interfaces, loopback included.
std::vector<HostAddress> host_addresses_now();
// ::ffff:a.b.c.d for an IPv4 address in host order.
in6_addr v4_mapped(uint32_t host_order_addr);
// The IPv4 address (host order) of a ::ffff:a.b.c.d address; none for others.
std::optional<uint32_t> mapped_v4(const in6_addr& a);

}  // namespace vq
