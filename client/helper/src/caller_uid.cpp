#include "caller_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "vq/common/files.h"
#include "vq/common/strict_json.h"

namespace vq::helper::ipc {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

namespace {

// One TCP endpoint as the kernel's socket table keys it.
struct Endpoint {
    uint8_t family;
    uint16_t port;     // network order
    uint32_t addr[4];  // network order; IPv4 in the first word
};

Endpoint endpoint(const sockaddr_in& a) {
    Endpoint e{AF_INET, a.sin_port, {a.sin_addr.s_addr, 0, 0, 0}};
    return e;
}

Endpoint endpoint(const sockaddr_in6& a) {
    Endpoint e{AF_INET6, a.sin6_port, {}};
    std::memcpy(e.addr, &a.sin6_addr, 16);
    return e;
}

Result<uid_t> lookup_owner(const Endpoint& local, const Endpoint& peer) {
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
    msg.req.sdiag_family = peer.family;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    // The caller's socket: its source is the peer address we saw, its destination us.
    msg.req.id.idiag_sport = peer.port;
    msg.req.id.idiag_dport = local.port;
    std::memcpy(msg.req.id.idiag_src, peer.addr, sizeof peer.addr);
    std::memcpy(msg.req.id.idiag_dst, local.addr, sizeof local.addr);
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
        if (d->id.idiag_sport != peer.port || d->id.idiag_dport != local.port ||
            std::memcmp(d->id.idiag_src, peer.addr, sizeof peer.addr) != 0 ||
            std::memcmp(d->id.idiag_dst, local.addr, sizeof local.addr) != 0)
            break;
        // Time-wait entries report uid 0 and no inode; orphans have no inode either.
        if (d->idiag_inode == 0) return fail(ErrorKind::NotFound, "caller socket has no owner");
        return static_cast<uid_t>(d->idiag_uid);
    }
    return fail(ErrorKind::InvalidData, "unexpected sock_diag reply");
}

}  // namespace

Result<uid_t> tcp_peer_uid(const sockaddr_in& local, const sockaddr_in& peer) {
    return lookup_owner(endpoint(local), endpoint(peer));
}

Result<uid_t> tcp_peer_uid(const sockaddr_in6& local, const sockaddr_in6& peer) {
    return lookup_owner(endpoint(local), endpoint(peer));
}

namespace {

bool parse_uid_list(std::string_view text, std::set<uid_t>* out) {
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) {
            uint32_t v = 0;
            auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
            if (ec != std::errc() || p != item.data() + item.size()) return false;
            out->insert(static_cast<uid_t>(v));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return true;
}

}  // namespace

AccessPolicy daemon_access_policy(const std::filesystem::path& daemon_dir, std::string* note) {
    AccessPolicy p;
    if (const char* env = std::getenv(kAllowedUidsEnv)) {
        if (!parse_uid_list(env, &p.uids)) {
            p.uids.clear();
            *note = std::string("ipc: ") + kAllowedUidsEnv +
                    " is not a list of uids; serving root only";
        } else {
            *note = "ipc: serving root and " + std::to_string(p.uids.size()) + " uid(s) from " +
                    kAllowedUidsEnv;
        }
        return p;
    }
    auto path = daemon_dir / kAllowedUidsFile;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *note = "ipc: no " + path.string() + "; serving root only";
        return p;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *note = "ipc: ignoring " + path.string() + " (not owned by us or writable by others)";
        return p;
    }
    auto text = read_file(path);
    auto parsed =
        text ? json::parse_strict(*text) : Result<json::Json>(std::unexpected(text.error()));
    std::vector<uint32_t> uids;
    std::vector<json::Field> fields = {
        json::field("allowed_uids", true, uids, json::read_u32_list)};
    if (!parsed || !json::read_record(*parsed, {"IpcSettings", false}, fields)) {
        *note = "ipc: cannot read " + path.string() + "; serving root only";
        return p;
    }
    p.uids.insert(uids.begin(), uids.end());
    *note =
        "ipc: serving root and " + std::to_string(p.uids.size()) + " uid(s) from " + path.string();
    return p;
}

AccessPolicy agent_access_policy() {
    AccessPolicy p;
    p.uids.insert(::geteuid());
    return p;
}

}  // namespace vq::helper::ipc
