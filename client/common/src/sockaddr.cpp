#include "vq/common/sockaddr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

namespace vq::net {

namespace {

const sockaddr_in& as4(const sockaddr_storage& s) {
    return reinterpret_cast<const sockaddr_in&>(s);
}
const sockaddr_in6& as6(const sockaddr_storage& s) {
    return reinterpret_cast<const sockaddr_in6&>(s);
}

std::optional<uint16_t> parse_port(std::string_view t) {
    if (t.empty() || t.size() > 5) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size() || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

std::optional<uint32_t> parse_scope(std::string_view t) {
    if (t.empty() || t.size() >= IF_NAMESIZE) return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && p == t.data() + t.size()) return v;
    unsigned idx = ::if_nametoindex(std::string(t).c_str());
    if (idx == 0) return std::nullopt;
    return idx;
}

// "addr" or "addr%scope" for IPv6; rejects anything inet_pton rejects.
std::optional<SockAddr> parse_v6_body(std::string_view body, uint16_t port) {
    uint32_t scope = 0;
    if (auto pct = body.find('%'); pct != std::string_view::npos) {
        auto s = parse_scope(body.substr(pct + 1));
        if (!s) return std::nullopt;
        scope = *s;
        body = body.substr(0, pct);
    }
    if (body.empty() || body.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    in6_addr a{};
    if (::inet_pton(AF_INET6, std::string(body).c_str(), &a) != 1) return std::nullopt;
    return SockAddr::v6(a, port, 0, scope);
}

std::optional<SockAddr> parse_v4_body(std::string_view body, uint16_t port) {
    if (body.empty() || body.size() >= INET_ADDRSTRLEN) return std::nullopt;
    in_addr a{};
    // inet_pton accepts only the strict dotted quad, which is what we want.
    if (::inet_pton(AF_INET, std::string(body).c_str(), &a) != 1) return std::nullopt;
    return SockAddr::v4(a, port);
}

}  // namespace

SockAddr::SockAddr() {
    std::memset(&storage_, 0, sizeof storage_);
    storage_.ss_family = AF_UNSPEC;
}

SockAddr SockAddr::v4(uint32_t host_order_addr, uint16_t port) {
    in_addr a{};
    a.s_addr = htonl(host_order_addr);
    return v4(a, port);
}

SockAddr SockAddr::v4(const in_addr& addr, uint16_t port) {
    SockAddr s;
    auto& in = reinterpret_cast<sockaddr_in&>(s.storage_);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr = addr;
    return s;
}

SockAddr SockAddr::v6(const in6_addr& addr, uint16_t port, uint32_t flowinfo, uint32_t scope_id) {
    SockAddr s;
    auto& in = reinterpret_cast<sockaddr_in6&>(s.storage_);
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    in.sin6_addr = addr;
    in.sin6_flowinfo = htonl(flowinfo);
    in.sin6_scope_id = scope_id;
    return s;
}

std::optional<SockAddr> SockAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
    if (!sa) return std::nullopt;
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        return v4(in.sin_addr, ntohs(in.sin_port));
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in;
        std::memcpy(&in, sa, sizeof in);
        return v6(in.sin6_addr, ntohs(in.sin6_port), ntohl(in.sin6_flowinfo), in.sin6_scope_id);
    }
    return std::nullopt;
}

std::optional<SockAddr> SockAddr::parse(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        return parse_v6_body(text.substr(1, close - 1), *port);
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return parse_v4_body(text.substr(0, colon), *port);
}

std::optional<SockAddr> SockAddr::parse_ip(std::string_view ip, uint16_t port) {
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']')
        return parse_v6_body(ip.substr(1, ip.size() - 2), port);
    if (ip.find(':') != std::string_view::npos) return parse_v6_body(ip, port);
    return parse_v4_body(ip, port);
}

uint16_t SockAddr::port() const {
    if (is_v4()) return ntohs(as4(storage_).sin_port);
    if (is_v6()) return ntohs(as6(storage_).sin6_port);
    return 0;
}

void SockAddr::set_port(uint16_t port) {
    if (is_v4()) reinterpret_cast<sockaddr_in&>(storage_).sin_port = htons(port);
    if (is_v6()) reinterpret_cast<sockaddr_in6&>(storage_).sin6_port = htons(port);
}

in_addr SockAddr::v4_addr() const {
    return is_v4() ? as4(storage_).sin_addr : in_addr{};
}
uint32_t SockAddr::v4_host() const {
    return ntohl(v4_addr().s_addr);
}
in6_addr SockAddr::v6_addr() const {
    return is_v6() ? as6(storage_).sin6_addr : in6_addr{};
}
uint32_t SockAddr::flowinfo() const {
    return is_v6() ? ntohl(as6(storage_).sin6_flowinfo) : 0;
}
uint32_t SockAddr::scope_id() const {
    return is_v6() ? as6(storage_).sin6_scope_id : 0;
}

bool SockAddr::is_v4_mapped() const {
    if (!is_v6()) return false;
    const auto& a = as6(storage_).sin6_addr;
    return IN6_IS_ADDR_V4MAPPED(&a);
}

bool SockAddr::is_loopback() const {
    if (is_v4()) return (v4_host() >> 24) == 127;
    if (is_v6()) {
        const auto& a = as6(storage_).sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a);
    }
    return false;
}

socklen_t SockAddr::len() const {
    if (is_v4()) return sizeof(sockaddr_in);
    if (is_v6()) return sizeof(sockaddr_in6);
    return 0;
}

std::string SockAddr::ip_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (is_v4()) {
        ::inet_ntop(AF_INET, &as4(storage_).sin_addr, buf, sizeof buf);
        return buf;
    }
    if (is_v6()) {
        ::inet_ntop(AF_INET6, &as6(storage_).sin6_addr, buf, sizeof buf);
        return buf;
    }
    return {};
}

std::string SockAddr::to_string() const {
    if (is_v4()) return ip_string() + ":" + std::to_string(port());
    if (is_v6()) {
        std::string s = "[" + ip_string();
        if (scope_id() != 0) s += "%" + std::to_string(scope_id());
        return s + "]:" + std::to_string(port());
    }
    return {};
}

bool operator==(const SockAddr& a, const SockAddr& b) {
    if (a.family() != b.family()) return false;
    if (a.is_v4()) return a.v4_addr().s_addr == b.v4_addr().s_addr && a.port() == b.port();
    if (a.is_v6()) {
        auto x = a.v6_addr(), y = b.v6_addr();
        return std::memcmp(&x, &y, sizeof x) == 0 && a.port() == b.port() &&
               a.flowinfo() == b.flowinfo() && a.scope_id() == b.scope_id();
    }
    return true;
}

size_t SockAddr::hash() const {
    // FNV-1a over the fields that equality compares.
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&](const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
    };
    int fam = family();
    mix(&fam, sizeof fam);
    uint16_t p = port();
    mix(&p, sizeof p);
    if (is_v4()) {
        auto a = v4_addr();
        mix(&a, sizeof a);
    } else if (is_v6()) {
        auto a = v6_addr();
        uint32_t f = flowinfo(), s = scope_id();
        mix(&a, sizeof a);
        mix(&f, sizeof f);
        mix(&s, sizeof s);
    }
    return static_cast<size_t>(h);
}

std::optional<SockAddr> local_address(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    return SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace vq::net
