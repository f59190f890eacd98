#include "wireguard/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net64/net64.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vq::wg {
namespace {

struct GroResult {
    int err = 0;
    RecvRun run;
};

GroResult recv_gro_raw(int fd, std::span<uint8_t> buffer) {
    GroResult out;
    sockaddr_storage from{};
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) {
        out.err = errno;
        return out;
    }
    if (msg.msg_flags & MSG_TRUNC) {
        out.err = EMSGSIZE;
        return out;
    }
    size_t segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int v = 0;
            memcpy(&v, CMSG_DATA(c), sizeof(v));
            if (v > 0) segment = static_cast<size_t>(v);
        }
    }
    auto src =
        vq::net::SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
    if (src) out.run.source = *src;
    out.run.bytes = static_cast<size_t>(n);
    out.run.segment_size = segment ? segment : std::max<size_t>(out.run.bytes, 1);
    return out;
}

vq::Result<RecvRun> recv_plain(int fd, std::span<uint8_t> buffer) {
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    ssize_t n =
        recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::unexpected(vq::error_from_errno(errno));
    RecvRun run;
    if (auto src = vq::net::SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), len)) {
        run.source = vq::net64::normalize(*src);
    }
    run.bytes = static_cast<size_t>(n);
    run.segment_size = std::max<size_t>(run.bytes, 1);
    return run;
}

}  // namespace

vq::Result<RecvRun> recv_gro(int fd, std::span<uint8_t> buffer) {
    auto r = recv_gro_raw(fd, buffer);
    if (r.err) return std::unexpected(vq::error_from_errno(r.err));
    return r.run;
}

vq::Result<size_t> send_gso(int fd, const vq::net::SockAddr& dest, std::span<const uint8_t> data,
                            size_t total, size_t segment_size) {
    if (total > data.size() || segment_size == 0 || segment_size > 0xFFFF) {
        return vq::fail(vq::ErrorKind::InvalidInput, "invalid segmented send");
    }
    iovec iov{const_cast<uint8_t*>(data.data()), total};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(dest.sa());
    msg.msg_namelen = dest.len();
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(segment_size);
    memcpy(CMSG_DATA(c), &seg, sizeof(seg));
    ssize_t n = sendmsg(fd, &msg, 0);
    if (n < 0) return std::unexpected(vq::error_from_errno(errno));
    return static_cast<size_t>(n);
}

namespace udp_batch {

bool enabled() {
    return setting_on("CORVANE_UDP_BATCH");
}

bool setting_on(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return true;
    std::string s(v);
    auto blank = [](unsigned char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
    while (!s.empty() && blank(s.back())) s.pop_back();
    size_t start = 0;
    while (start < s.size() && blank(s[start])) ++start;
    s = s.substr(start);
    for (auto& ch : s) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return !(s == "0" || s == "no" || s == "off" || s == "false");
}

Offloads configure(int fd) {
    Offloads o;
    if (!enabled()) return o;
    int zero = 0;  // 0 = no default segment size: only probes that the option exists
    o.gso = setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof(zero)) == 0;
    int one = 1;
    o.gro = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
    return o;
}

vq::Result<RecvRun> recv_coalesced(int fd, bool /*gso*/, bool gro, std::span<uint8_t> buffer) {
    if (gro) {
        auto r = recv_gro_raw(fd, buffer);
        if (!r.err) {
            r.run.source = vq::net64::normalize(r.run.source);
            return r.run;
        }
        switch (r.err) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
            case ETIMEDOUT:
            case EINTR:
            case ECONNRESET:
                return std::unexpected(vq::error_from_errno(r.err));
            default:
                break;  // batching refused: one plain receive instead
        }
    }
    return recv_plain(fd, buffer);
}

vq::Result<size_t> send_segmented(int fd, bool gso, const vq::net::SockAddr& dest,
                                  std::span<const uint8_t> buffer, size_t total,
                                  size_t segment_size) {
    if (segment_size == 0) return size_t{0};
    total = std::min(total, buffer.size());
    vq::net::SockAddr to = vq::net64::wire(dest);
    if (gso && total > segment_size) {
        if (auto r = send_gso(fd, to, buffer, total, segment_size)) return *r;
    }
    size_t sent = 0;
    for (size_t off = 0; off < total; off += segment_size) {
        size_t n = std::min(segment_size, total - off);
        ssize_t r = sendto(fd, buffer.data() + off, n, 0, to.sa(), to.len());
        if (r < 0) return std::unexpected(vq::error_from_errno(errno));
        sent += static_cast<size_t>(r);
    }
    return sent;
}

void send_runs(int fd, bool gso, std::span<const uint8_t> buffer,
               std::span<const Datagram> datagrams) {
    constexpr size_t kMaxRunBytes = 65000;
    constexpr size_t kMaxRunSegments = 64;
    for (size_t i = 0; i < datagrams.size();) {
        const Datagram& first = datagrams[i];
        size_t j = i + 1;
        size_t total = first.len;
        while (j < datagrams.size() && j - i < kMaxRunSegments) {
            const Datagram& d = datagrams[j];
            if (!(d.to == first.to) || d.off != first.off + total || d.len > first.len ||
                total + d.len > kMaxRunBytes)
                break;
            total += d.len;
            ++j;
            if (d.len < first.len) break;
        }
        (void)send_segmented(fd, gso, first.to, buffer.subspan(first.off, total), total, first.len);
        i = j;
    }
}

}  // namespace udp_batch
}  // namespace vq::wg
