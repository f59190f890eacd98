#include "net64/net64.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace vq::net64 {

namespace {

std::atomic<bool> g_dual_stack{false};
std::atomic<bool> g_prefix_set{false};
std::shared_mutex g_prefix_mu;
std::optional<Nat64Prefix> g_prefix;  // guarded by g_prefix_mu

// Any public IPv4 address serves: connecting a UDP socket sends nothing, it only asks
// the routing table whether an IPv4 route exists.
constexpr uint32_t kRouteProbeV4 = 0x08080808;  // 8.8.8.8
constexpr const char* kNat64WellKnownName = "ipv4only.arpa";

bool ipv4_route_exists() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    SockAddr any = SockAddr::v4(0u, 0);
    SockAddr probe = SockAddr::v4(kRouteProbeV4, 80);
    bool ok = ::bind(fd, any.sa(), any.len()) == 0 && ::connect(fd, probe.sa(), probe.len()) == 0;
    ::close(fd);
    return ok;
}

std::vector<in6_addr> resolve_well_known_v6() {
    std::vector<in6_addr> out;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(kNat64WellKnownName, "0", &hints, &res) != 0) return out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        auto a = SockAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
        if (a && a->is_v6()) out.push_back(a->v6_addr());
    }
    ::freeaddrinfo(res);
    return out;
}

std::string prefix_text(const Nat64Prefix& p) {
    in6_addr a{};
    std::memcpy(a.s6_addr, p.data(), p.size());
    return SockAddr::v6(a, 0).ip_string();
}

}  // namespace

Result<int> bind_udp(uint16_t port) {
    if (g_dual_stack.load()) return bind_dual_stack(port);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(error_from_errno(errno));
    SockAddr any = SockAddr::v4(0u, port);
    if (::bind(fd, any.sa(), any.len()) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(error_from_errno(e));
    }
    return fd;
}

Result<int> bind_dual_stack(uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(error_from_errno(errno));
    int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(error_from_errno(e));
    }
    SockAddr any = SockAddr::v6(in6addr_any, port);
    if (::bind(fd, any.sa(), any.len()) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(error_from_errno(e));
    }
    g_dual_stack.store(true);
    return fd;
}

bool is_dual_stack(int fd) {
    auto a = vq::net::local_address(fd);
    return a && a->is_v6();
}

bool dual_stack_active() {
    return g_dual_stack.load();
}
void set_dual_stack(bool on) {
    g_dual_stack.store(on);
}

std::optional<Nat64Prefix> nat64_prefix() {
    if (!g_prefix_set.load()) return std::nullopt;
    std::shared_lock lk(g_prefix_mu);
    return g_prefix;
}

void set_nat64_prefix(const std::optional<Nat64Prefix>& prefix) {
    std::unique_lock lk(g_prefix_mu);
    g_prefix = prefix;
    g_prefix_set.store(prefix.has_value());
}

std::optional<std::string> refresh_nat64() {
    if (!g_dual_stack.load()) return std::nullopt;
    bool v4_route = ipv4_route_exists();
    std::optional<Nat64Prefix> found;
    if (!v4_route) {
        for (const auto& a : resolve_well_known_v6()) {
            if (IN6_IS_ADDR_V4MAPPED(&a)) continue;
            const uint8_t* b = a.s6_addr;
            bool well_known =
                b[12] == 192 && b[13] == 0 && b[14] == 0 && (b[15] == 170 || b[15] == 171);
            if (!well_known) continue;
            Nat64Prefix p;
            std::memcpy(p.data(), b, p.size());
            found = p;
            break;
        }
    }
    std::unique_lock lk(g_prefix_mu);
    if (found) {
        if (g_prefix == found) return std::nullopt;
        g_prefix = found;
        g_prefix_set.store(true);
        return "net64: IPv6-only path, NAT64 prefix " + prefix_text(*found) + "/96";
    }
    if (!g_prefix) return std::nullopt;
    g_prefix.reset();
    g_prefix_set.store(false);
    return v4_route ? std::string("net64: IPv4 route present — NAT64 synthesis off")
                    : std::string("net64: no IPv4 route and no NAT64 prefix found");
}

SockAddr wire_with(const SockAddr& dest, const std::optional<Nat64Prefix>& prefix) {
    if (!dest.is_v4()) return dest;
    in6_addr a{};
    if (prefix) {
        std::memcpy(a.s6_addr, prefix->data(), prefix->size());
    } else {
        a.s6_addr[10] = 0xff;
        a.s6_addr[11] = 0xff;
    }
    in_addr v4 = dest.v4_addr();
    std::memcpy(a.s6_addr + 12, &v4.s_addr, 4);
    return SockAddr::v6(a, dest.port(), 0, 0);
}

SockAddr wire(const SockAddr& dest) {
    if (!g_dual_stack.load()) return dest;
    return wire_with(dest, nat64_prefix());
}

SockAddr normalize(const SockAddr& src) {
    if (!src.is_v6()) return src;
    in6_addr a = src.v6_addr();
    auto to_v4 = [&] {
        in_addr v4{};
        std::memcpy(&v4.s_addr, a.s6_addr + 12, 4);
        return SockAddr::v4(v4, src.port());
    };
    if (IN6_IS_ADDR_V4MAPPED(&a)) return to_v4();
    if (g_prefix_set.load()) {
        std::shared_lock lk(g_prefix_mu);
        if (g_prefix && std::memcmp(g_prefix->data(), a.s6_addr, g_prefix->size()) == 0)
            return to_v4();
    }
    return src;
}

}  // namespace vq::net64
