#include "usernat/policy.h"

#include <ifaddrs.h>

#include <cstring>

namespace vq::usernat {

namespace {

bool v4_in(uint32_t a, uint32_t net, int len) {
    uint32_t mask = len == 0 ? 0 : ~uint32_t(0) << (32 - len);
    return (a & mask) == net;
}

bool v6_prefix(const uint8_t* a, std::initializer_list<uint8_t> prefix, int bits) {
    const uint8_t* p = prefix.begin();
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if ((a[i] & mask) != (p[i] & mask)) return false;
    }
    return true;
}

// The last four bytes as an IPv4 destination.
SockAddr tail_v4(const uint8_t* a) {
    return SockAddr::v4(
        (uint32_t(a[12]) << 24) | (uint32_t(a[13]) << 16) | (uint32_t(a[14]) << 8) | a[15], 0);
}

}  // namespace

std::optional<SockAddr> embedded_ipv4(const SockAddr& dst) {
    if (!dst.is_v6()) return std::nullopt;
    in6_addr v = dst.v6_addr();
    const uint8_t* a = v.s6_addr;
    if (v6_prefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96) ||
        v6_prefix(a, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96))
        return tail_v4(a);
    return std::nullopt;
}

bool is_refused_range(const SockAddr& dst) {
    if (dst.is_v4()) {
        uint32_t a = dst.v4_host();
        return v4_in(a, 0x00000000, 8)      // "this network"
               || v4_in(a, 0x7f000000, 8)   // loopback
               || v4_in(a, 0xa9fe0000, 16)  // link-local
               || v4_in(a, 0xe0000000, 4)   // multicast
               || a == 0xffffffff           // limited broadcast
               || v4_in(a, 0x0a000000, 8) || v4_in(a, 0xac100000, 12) || v4_in(a, 0xc0a80000, 16);
    }
    if (dst.is_v6()) {
        in6_addr v = dst.v6_addr();
        const uint8_t* a = v.s6_addr;
        static const uint8_t zero[16] = {};
        bool unspecified = std::memcmp(a, zero, 16) == 0;
        bool loopback = std::memcmp(a, zero, 15) == 0 && a[15] == 1;
        if (unspecified || loopback || v6_prefix(a, {0xfe, 0x80}, 10) || v6_prefix(a, {0xff}, 8) ||
            v6_prefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96) || v6_prefix(a, {0xfc}, 7))
            return true;
        // The local-use NAT64 prefix puts the IPv4 address where the network's own
        // prefix length says, which the exit cannot know: no position can be judged.
        if (v6_prefix(a, {0, 0x64, 0xff, 0x9b, 0, 1}, 48)) return true;
        if (auto v4 = embedded_ipv4(dst)) return is_refused_range(*v4);
        return false;
    }
    return true;
}

void DestinationPolicy::set_host_addresses(const std::vector<SockAddr>& addresses) {
    host_.clear();
    for (const auto& a : addresses) host_.insert(ip_key(a));
}

bool DestinationPolicy::allows(const SockAddr& dst) const {
    if (is_refused_range(dst)) return false;
    if (auto v4 = embedded_ipv4(dst); v4 && host_.contains(ip_key(*v4))) return false;
    return !host_.contains(ip_key(dst));
}

std::vector<SockAddr> DestinationPolicy::read_host_addresses() {
    std::vector<SockAddr> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        socklen_t len =
            i->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (auto a = SockAddr::from_sockaddr(i->ifa_addr, len)) out.push_back(*a);
    }
    ::freeifaddrs(list);
    return out;
}

bool FlowCaps::try_take(const SockAddr& client) {
    if (total_ >= total_cap_) return false;
    size_t& n = by_client_[ip_key(client)];
    if (n >= per_client_) return false;
    ++n;
    ++total_;
    return true;
}

void FlowCaps::release(const SockAddr& client) {
    auto it = by_client_.find(ip_key(client));
    if (it == by_client_.end() || it->second == 0) return;
    if (--it->second == 0) by_client_.erase(it);
    if (total_ > 0) --total_;
}

size_t FlowCaps::of(const SockAddr& client) const {
    auto it = by_client_.find(ip_key(client));
    return it == by_client_.end() ? 0 : it->second;
}

}  // namespace vq::usernat
