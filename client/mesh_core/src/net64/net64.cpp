#include "net64/net64.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vq::net64 {

Result<int> bind_udp(uint16_t port) {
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

SockAddr normalize(const SockAddr& src) {
    if (!src.is_v6()) return src;
    in6_addr a = src.v6_addr();
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return src;
    in_addr v4{};
    std::memcpy(&v4.s_addr, a.s6_addr + 12, 4);
    return SockAddr::v4(v4, src.port());
}

}  // namespace vq::net64
