#pragma once
// A socket address value (IPv4 or IPv6 with port) that can be compared, hashed,
// printed and handed to the socket calls without casts at every call site.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vq::net {

class SockAddr {
  public:
    // An empty address (family AF_UNSPEC); compares equal only to another empty one.
    SockAddr();

    // `host_order_addr` as in 0x7f000001 for 127.0.0.1.
    static SockAddr v4(uint32_t host_order_addr, uint16_t port);
    static SockAddr v4(const in_addr& addr, uint16_t port);
    static SockAddr v6(const in6_addr& addr, uint16_t port, uint32_t flowinfo = 0,
                       uint32_t scope_id = 0);
    // Copies an AF_INET or AF_INET6 address; nothing for other families or short lengths.
    static std::optional<SockAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

    // "1.2.3.4:5", "[2001:db8::1]:5", "[fe80::1%2]:5" or "[fe80::1%eth0]:5".
    // Host names are not resolved here.
    static std::optional<SockAddr> parse(std::string_view text);
    // A bare address ("1.2.3.4", "2001:db8::1", also "[2001:db8::1]") with the given port.
    static std::optional<SockAddr> parse_ip(std::string_view ip, uint16_t port = 0);

    int family() const { return storage_.ss_family; }
    bool is_v4() const { return family() == AF_INET; }
    bool is_v6() const { return family() == AF_INET6; }
    bool empty() const { return family() == AF_UNSPEC; }

    uint16_t port() const;
    void set_port(uint16_t port);
    SockAddr with_port(uint16_t port) const {
        SockAddr a = *this;
        a.set_port(port);
        return a;
    }

    // Valid only for the matching family.
    in_addr v4_addr() const;
    uint32_t v4_host() const;  // host byte order
    in6_addr v6_addr() const;
    uint32_t flowinfo() const;
    uint32_t scope_id() const;

    // ::ffff:a.b.c.d
    bool is_v4_mapped() const;
    bool is_loopback() const;

    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage_); }
    socklen_t len() const;
    // For recvfrom/accept/getsockname: the full capacity.
    static constexpr socklen_t capacity() { return sizeof(sockaddr_storage); }
    const sockaddr_storage& storage() const { return storage_; }

    // "1.2.3.4:5" / "[v6]:5" ("[v6%scope]:5" with a scope); "" when empty.
    std::string to_string() const;
    // The address alone, IPv6 without brackets (and without a scope).
    std::string ip_string() const;

    // Same family, address and port; for IPv6 also flow information and scope.
    friend bool operator==(const SockAddr& a, const SockAddr& b);
    size_t hash() const;

  private:
    sockaddr_storage storage_;
};

// Local address of a socket; nothing when it cannot be read.
std::optional<SockAddr> local_address(int fd);

}  // namespace vq::net

template <>
struct std::hash<vq::net::SockAddr> {
    size_t operator()(const vq::net::SockAddr& a) const noexcept { return a.hash(); }
};
