#pragma once
// What the exit lets its peers reach, and how much of it each may hold at once.
//
// A peer allowed to use the exit must reach the internet through it, not the exit
// host itself: its loopback services (the daemon's own channel on 127.0.0.1:17900),
// its addresses, or the LAN behind it. Such destinations are refused before any
// socket of the host or of the NAT's TCP namespace sees the packet. LAN access through
// the exit has no setting, so the private ranges are refused as well.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "usernat/flow_key.h"

namespace vq::usernat {

class DestinationPolicy {
  public:
    // The exit host's own addresses (ports ignored); replaces the earlier set.
    void set_host_addresses(const std::vector<SockAddr>& addresses);
    // True when a peer may reach `dst` through the exit.
    bool allows(const SockAddr& dst) const;

    // The addresses of every interface of the calling thread's network namespace.
    static std::vector<SockAddr> read_host_addresses();

  private:
    std::set<IpKey> host_;
};

// Whether an address lies in a range the exit never relays to, whoever's host it is:
// unspecified, loopback, link-local, multicast, limited broadcast, IPv4-mapped IPv6,
// and the private ranges (10/8, 172.16/12, 192.168/16, fc00::/7). IPv6 forms that carry
// an IPv4 address are judged by it, since a NAT64 gateway on the exit's network turns
// them into IPv4 connections; the local-use NAT64 prefix 64:ff9b:1::/48 is refused whole.
bool is_refused_range(const SockAddr& dst);

// The IPv4 address inside an IPv4-compatible (::a.b.c.d) or well-known NAT64
// (64:ff9b::a.b.c.d) destination, port 0.
std::optional<SockAddr> embedded_ipv4(const SockAddr& dst);

// Counts flows per client address and in all; a flow beyond either cap is refused.
class FlowCaps {
  public:
    static constexpr size_t kDefaultPerClient = 1024;
    static constexpr size_t kDefaultTotal = 4096;

    FlowCaps(size_t per_client = kDefaultPerClient, size_t total = kDefaultTotal)
        : per_client_(per_client), total_cap_(total) {}

    // Counts one more flow of `client` when both caps allow it.
    bool try_take(const SockAddr& client);
    void release(const SockAddr& client);
    size_t total() const { return total_; }
    size_t of(const SockAddr& client) const;
    size_t per_client_cap() const { return per_client_; }
    size_t total_cap() const { return total_cap_; }

  private:
    size_t per_client_;
    size_t total_cap_;
    size_t total_ = 0;
    std::map<IpKey, size_t> by_client_;
};

}  // namespace vq::usernat
