#include "vq/common/caller_origin.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vq/common/overlay.h"

namespace vq {

namespace {

bool same(const in6_addr& a, const in6_addr& b) {
    return std::memcmp(a.s6_addr, b.s6_addr, 16) == 0;
}

bool loopback(const in6_addr& a) {
    if (auto v4 = mapped_v4(a)) return (*v4 >> 24) == 127;
    return IN6_IS_ADDR_LOOPBACK(&a);
}

// The daemon's adapter names: "utun" and a unit number.
bool daemon_adapter(std::string_view name) {
    if (name.size() <= 4 || name.substr(0, 4) != "utun") return false;
    return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

in6_addr v4_mapped(uint32_t host_order_addr) {
    in6_addr a{};
    a.s6_addr[10] = a.s6_addr[11] = 0xff;
    const uint32_t n = htonl(host_order_addr);
    std::memcpy(a.s6_addr + 12, &n, 4);
    return a;
}

std::optional<uint32_t> mapped_v4(const in6_addr& a) {
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return std::nullopt;
    uint32_t n;
    std::memcpy(&n, a.s6_addr + 12, 4);
    return ntohl(n);
}

bool TunnelInterfaces::contains(std::string_view ifname) const {
    if (ifname.empty()) return false;
    if (names.empty()) return daemon_adapter(ifname);
    return std::find(names.begin(), names.end(), ifname) != names.end();
}

TunnelInterfaces TunnelInterfaces::from_env() {
    TunnelInterfaces t;
    const char* v = std::getenv("CORVANE_TUNNEL_IFACE");
    if (!v) return t;
    std::string_view rest(v);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (!name.empty()) t.names.emplace_back(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return t;
}

CallerOrigin caller_origin(const ConnectionFacts& c, const std::vector<HostAddress>& host,
                           const TunnelInterfaces& tunnel) {
    CallerOrigin out;
    // 1. This machine's own addresses: a local caller. A test's named interfaces hold
    //    its other devices; only the connection's own address is this one there.
    bool own = loopback(c.peer) || same(c.peer, c.local);
    for (const HostAddress& h : host) {
        if (own) break;
        own = same(h.addr, c.peer) && !(tunnel.named() && tunnel.contains(h.ifname));
    }
    if (own) {
        out.kind = CallerOrigin::Kind::local;
        return out;
    }
    // 2. A device, through the tunnel only.
    if (!tunnel.contains(c.ingress)) return out;
    if (auto v4 = mapped_v4(c.peer)) {
        if (!device_overlay_v4(*v4)) return out;
        out.kind = CallerOrigin::Kind::device;
        out.ipv4 = *v4;
        return out;
    }
    if (auto vid = overlay_vid(c.peer)) {
        out.kind = CallerOrigin::Kind::device;
        out.vid = *vid;
    }
    return out;
}

std::vector<HostAddress> host_addresses_now() {
    std::vector<HostAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        HostAddress h;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            h.addr = v4_mapped(ntohl(sin->sin_addr.s_addr));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            h.addr = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
        } else {
            continue;
        }
        h.ifname = i->ifa_name ? i->ifa_name : "";
        out.push_back(std::move(h));
    }
    ::freeifaddrs(list);
    return out;
}

CallerOrigin caller_origin_now(const ConnectionFacts& c) {
    return caller_origin(c, host_addresses_now(), TunnelInterfaces::from_env());
}

}  // namespace vq
