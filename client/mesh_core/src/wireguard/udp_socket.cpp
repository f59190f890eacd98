#include "wireguard/udp_socket.h"

#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "net64/net64.h"

namespace vq::wg {

UdpSocket::~UdpSocket() {
    close();
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::bind_v4(uint16_t port) {
    auto fd = vq::net64::bind_udp(port);
    if (!fd) return std::unexpected(fd.error());
    return std::make_shared<UdpSocket>(*fd);
}

Result<size_t> UdpSocket::send_to(std::span<const uint8_t> data, const vq::net::SockAddr& to) {
    Use use(*this);
    if (!use.ok) return std::unexpected(error_from_errno(EBADF));
    ssize_t n = ::sendto(fd_.load(std::memory_order_relaxed), data.data(), data.size(),
                         MSG_NOSIGNAL, to.sa(), to.len());
    if (n < 0) return std::unexpected(error_from_errno(errno));
    return static_cast<size_t>(n);
}

Result<size_t> UdpSocket::recv_from(std::span<uint8_t> buf, vq::net::SockAddr& from) {
    Use use(*this);
    if (!use.ok) return std::unexpected(error_from_errno(EBADF));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_.load(std::memory_order_relaxed), buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::unexpected(error_from_errno(errno));
    if (auto a = vq::net::SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len))
        from = *a;
    else
        from = vq::net::SockAddr();
    return static_cast<size_t>(n);
}

Result<void> UdpSocket::set_recv_timeout(std::chrono::milliseconds limit) {
    Use use(*this);
    if (!use.ok) return std::unexpected(error_from_errno(EBADF));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    if (::setsockopt(fd_.load(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(error_from_errno(errno));
    return {};
}

void UdpSocket::set_buffer_sizes(int bytes) {
    Use use(*this);
    if (!use.ok) return;
    int fd = fd_.load();
    // The *FORCE variants pass the system-wide ceiling when we run as root; the plain
    // ones are the fallback. Failures are not errors.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::optional<vq::net::SockAddr> UdpSocket::local_addr() {
    Use use(*this);
    if (!use.ok) return std::nullopt;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    return vq::net::SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

void UdpSocket::close() {
    if (closing_.exchange(true)) return;
    int fd = fd_.load();
    // Wake a receiver blocked in recvfrom; an unconnected UDP socket reports ENOTCONN
    // but still marks itself shut down and wakes its waiters.
    ::shutdown(fd, SHUT_RDWR);
    while (users_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(fd);
    fd_.store(-1);
}

}  // namespace vq::wg
