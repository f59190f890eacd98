#include "vq/common/tcp_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vq::net {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// One TCP endpoint as the kernel's socket table keys it.
struct Endpoint {
    uint8_t family;
    uint16_t port;     // network order
    uint32_t addr[4];  // network order; IPv4 in the first word
};

Endpoint endpoint(const sockaddr_in& a) {
    return Endpoint{AF_INET, a.sin_port, {a.sin_addr.s_addr, 0, 0, 0}};
}

Endpoint endpoint(const sockaddr_in6& a) {
    Endpoint e{AF_INET6, a.sin6_port, {}};
    std::memcpy(e.addr, &a.sin6_addr, sizeof e.addr);
    return e;
}

bool same_addr(const uint32_t* a, const uint32_t* b) {
    return std::memcmp(a, b, 4 * sizeof(uint32_t)) == 0;
}

bool any_addr(const uint32_t* a) {
    return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
}

// One exact lookup in the kernel's TCP table: the socket whose source is `src` and
// whose destination is `dst` (the unspecified address and port 0 for a listener), in
// one of `states`. With `unaccepted`, a connected socket that no process holds yet (a
// server's connection waiting in its listener's queue, inode 0) counts with the owner
// it inherited from the listener.
Result<uid_t> lookup_owner(const Endpoint& src, const Endpoint& dst, uint32_t states,
                           bool unaccepted = false) {
    Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (nl.fd < 0) return std::unexpected(error_from_errno(errno, "sock_diag socket"));
    timeval tv{1, 0};
    ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = src.family;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = states;
    msg.req.id.idiag_sport = src.port;
    msg.req.id.idiag_dport = dst.port;
    std::memcpy(msg.req.id.idiag_src, src.addr, sizeof src.addr);
    std::memcpy(msg.req.id.idiag_dst, dst.addr, sizeof dst.addr);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
        0)
        return std::unexpected(error_from_errno(errno, "sock_diag request"));

    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do {
        n = ::recv(nl.fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(error_from_errno(errno, "sock_diag reply"));

    size_t len = size_t(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != 1) continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
            auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
            return std::unexpected(error_from_errno(-e->error, "sock_diag lookup"));
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        if (d->id.idiag_sport != src.port || d->id.idiag_dport != dst.port ||
            !same_addr(d->id.idiag_dst, dst.addr))
            break;
        // A listener bound to the wildcard also serves the loopback address.
        if (!same_addr(d->id.idiag_src, src.addr) && !any_addr(d->id.idiag_src)) break;
        // Half-open entries report uid 0 and no inode: they name nobody yet.
        if (d->idiag_state == TCP_SYN_RECV)
            return fail(ErrorKind::WouldBlock, "connection not yet established");
        // Time-wait entries report uid 0 and no inode; orphans have no inode either.
        if (d->idiag_inode == 0 && !(unaccepted && (d->idiag_state == TCP_ESTABLISHED ||
                                                    d->idiag_state == TCP_CLOSE_WAIT)))
            return fail(ErrorKind::NotFound, "socket has no owner");
        return static_cast<uid_t>(d->idiag_uid);
    }
    return fail(ErrorKind::InvalidData, "unexpected sock_diag reply");
}

}  // namespace

Result<uid_t> tcp_peer_uid(const sockaddr_in& local, const sockaddr_in& peer) {
    // The caller's socket: its source is the peer address we saw, its destination us.
    return lookup_owner(endpoint(peer), endpoint(local), ~0u);
}

Result<uid_t> tcp_peer_uid(const sockaddr_in6& local, const sockaddr_in6& peer) {
    return lookup_owner(endpoint(peer), endpoint(local), ~0u);
}

Result<uid_t> tcp_server_uid(const sockaddr_in& local, const sockaddr_in& server) {
    // The server's side of our connection: its source is the address we reached. The
    // handshake ends on the server a moment after our connect returns; until then the
    // kernel shows a half-open entry that names nobody.
    for (int i = 0;; ++i) {
        auto uid = lookup_owner(endpoint(server), endpoint(local), ~0u, true);
        if (uid || uid.error().kind != ErrorKind::WouldBlock || i == 200) return uid;
        ::usleep(1000);
    }
}

Result<uid_t> tcp_listener_uid(const sockaddr_in& bound) {
    sockaddr_in none{};
    none.sin_family = AF_INET;
    return lookup_owner(endpoint(bound), endpoint(none), 1u << TCP_LISTEN);
}

bool keep_ingress(int listener_fd) {
    int family = 0;
    socklen_t len = sizeof family;
    if (::getsockopt(listener_fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) return false;
    const int one = 1;
    if (family == AF_INET)
        return ::setsockopt(listener_fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
    if (family == AF_INET6)
        return ::setsockopt(listener_fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) == 0;
    return false;
}

std::string tcp_ingress(int fd) {
    int family = 0;
    socklen_t flen = sizeof family;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &flen) != 0) return {};
    // A TCP socket answers with the packet information of its connection as control
    // messages: the interface its handshake came in on.
    alignas(cmsghdr) unsigned char buf[256];
    socklen_t len = sizeof buf;
    const bool v6 = family == AF_INET6;
    if (::getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_2292PKTOPTIONS : IP_PKTOPTIONS,
                     buf, &len) != 0)
        return {};
    msghdr msg{};
    msg.msg_control = buf;
    msg.msg_controllen = len;
    int index = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            index = int(info.ipi6_ifindex);
        } else if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            index = info.ipi_ifindex;
        }
    }
    if (index <= 0) return {};
    // Named in the socket's own network namespace, which need not be the thread's.
    ifreq ifr{};
    ifr.ifr_ifindex = index;
    if (::ioctl(fd, SIOCGIFNAME, &ifr) != 0) return {};
    return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
}

}  // namespace vq::net
