#include "usernat/tcp_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "vq/common/fd.h"
#include "vq/common/thread.h"
#include "wireguard/platform/tun_offload.h"

namespace vq::usernat {

namespace {

constexpr const char* kTunName = "vqnat0";
constexpr const char* kNetnsDir = "/run/netns";
constexpr const char* kRouteTable = "100";

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

void set_int(int fd, int level, int opt, int value) {
    (void)::setsockopt(fd, level, opt, &value, sizeof value);
}

// The buffers are left to the kernel's autotuning, as for the host's own sockets: a fixed
// size would cap the window of a fast stream (the peer's sender then waits for it), and
// a short connection keeps small buffers.
void apply_stack_settings(int fd) {
    set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepaliveSecs);
    set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepaliveSecs);
    unsigned timeout = kUserTimeoutMs;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
    static const char kCubic[] = "cubic";
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kCubic, sizeof kCubic - 1);
}

// A transparent listener of one family on `port` (0: any); its fd, or an error text.
Result<int> transparent_listener(int family, uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno_text("socket"));
    auto bail = [&](const std::string& what) -> Result<int> {
        std::string text = errno_text(what);
        ::close(fd);
        return fail(text);
    };
    int one = 1;
    if (family == AF_INET6) {
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
            return bail("IPV6_V6ONLY");
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_TRANSPARENT, &one, sizeof one) != 0)
            return bail("IPV6_TRANSPARENT");
    } else if (::setsockopt(fd, IPPROTO_IP, IP_TRANSPARENT, &one, sizeof one) != 0) {
        return bail("IP_TRANSPARENT");
    }
    set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    // Accepted sockets inherit these.
    apply_stack_settings(fd);
    SockAddr any = family == AF_INET6 ? SockAddr::v6(in6addr_any, port) : SockAddr::v4(0, port);
    if (::bind(fd, any.sa(), any.len()) != 0) return bail("bind");
    if (::listen(fd, 4096) != 0) return bail("listen");
    return fd;
}

struct Opened {
    int tun = -1;
    bool offloads = false;
    int v4 = -1;
    int v6 = -1;
    uint16_t port = 0;
    std::string error;     // fatal
    std::string v6_error;  // IPv6 listener only
};

// Runs on a helper thread that has entered the namespace: everything opened here
// belongs to it.
void open_inside(int ns_fd, Opened& out) {
    if (::setns(ns_fd, CLONE_NEWNET) != 0) {
        out.error = errno_text("setns");
        return;
    }
    int tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (tun < 0) {
        out.error = errno_text("open(/dev/net/tun)");
        return;
    }
    // Large segments both ways where the kernel takes them; plain packets otherwise.
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, kTunName, IFNAMSIZ - 1);
    if (::ioctl(tun, TUNSETIFF, &ifr) == 0) {
        out.offloads = ::ioctl(tun, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0 ||
                       ::ioctl(tun, TUNSETOFFLOAD, TUN_F_CSUM) == 0 ||
                       ::ioctl(tun, TUNSETOFFLOAD, 0) == 0;
        if (!out.offloads) {
            ::close(tun);
            tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (tun < 0) {
                out.error = errno_text("open(/dev/net/tun)");
                return;
            }
        }
    }
    if (!out.offloads) {
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (::ioctl(tun, TUNSETIFF, &ifr) != 0) {
            out.error = errno_text("ioctl(TUNSETIFF)");
            ::close(tun);
            return;
        }
    }
    out.tun = tun;
    // One port for both families keeps the rule family-neutral.
    auto v6 = transparent_listener(AF_INET6, 0);
    uint16_t port = 0;
    if (v6) {
        out.v6 = *v6;
        if (auto a = vq::net::local_address(*v6)) port = a->port();
    } else {
        out.v6_error = v6.error().text;
    }
    auto v4 = transparent_listener(AF_INET, port);
    if (!v4) {
        out.error = "IPv4 listener: " + v4.error().text;
        return;
    }
    out.v4 = *v4;
    if (port == 0)
        if (auto a = vq::net::local_address(*v4)) port = a->port();
    out.port = port;
}

// The address and port alone, as the intake writes them into a FlowKey.
SockAddr plain(const SockAddr& a) {
    return a.is_v6() ? SockAddr::v6(a.v6_addr(), a.port()) : a;
}

bool pid_alive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

void close_with_reset(int fd) {
    if (fd < 0) return;
    linger l{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

std::string TcpNamespace::default_name() {
    return std::string(kNamespacePrefix) + std::to_string(::getpid());
}

void TcpNamespace::remove_stale(ToolRunner& runner, const LogFn& log) {
    DIR* dir = ::opendir(kNetnsDir);
    if (!dir) return;
    std::vector<std::string> stale;
    std::string_view prefix = kNamespacePrefix;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (!name.starts_with(prefix)) continue;
        std::string_view digits = name.substr(prefix.size());
        pid_t pid = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (ec != std::errc() || p != digits.data() + digits.size() || pid <= 0) continue;
        if (!pid_alive(pid)) stale.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : stale) {
        auto r = run_ok(runner, Command("ip", {"netns", "del", name}));
        if (r)
            log("usernat: removed namespace " + name + " left by a process that no longer runs");
        else
            log("usernat: could not remove stale namespace " + name + ": " + r.error().text);
    }
}

Result<std::unique_ptr<TcpNamespace>> TcpNamespace::create(Options options, const LogFn& log) {
    std::unique_ptr<TcpNamespace> ns(new TcpNamespace());
    ns->name_ = options.name.empty() ? default_name() : options.name;
    ns->runner_ = options.runner ? options.runner : SystemToolRunner::shared();
    ToolRunner& runner = *ns->runner_;
    const std::string& name = ns->name_;

    remove_stale(runner, log);
    auto ip = [&](std::vector<std::string> args) {
        return run_ok(runner, Command("ip", std::move(args)));
    };
    // A namespace of this name can only be a leftover of this process.
    if (::access((std::string(kNetnsDir) + "/" + name).c_str(), F_OK) == 0)
        (void)ip({"netns", "del", name});
    if (auto r = ip({"netns", "add", name}); !r)
        return fail("namespace " + name + ": " + r.error().text);
    ns->created_ = true;

    int ns_fd = ::open((std::string(kNetnsDir) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) return fail("namespace " + name + ": " + errno_text("open"));
    Opened opened;
    // The thread that enters the namespace ends right after, taking its namespace
    // with it; no other thread of the daemon ever leaves the daemon's own.
    if (auto t = vq::start_thread(
            "", [&] { open_inside(ns_fd, opened); }, nullptr);
        t)
        t->join();
    else
        opened.error = "helper thread: " + t.error().text;
    ::close(ns_fd);
    ns->tun_ = opened.tun;
    ns->offloads_ = opened.offloads;
    if (opened.v4 >= 0) ns->listeners_.push_back(opened.v4);
    if (opened.v6 >= 0) ns->listeners_.push_back(opened.v6);
    if (!opened.error.empty()) return fail("namespace " + name + ": " + opened.error);

    std::string port = std::to_string(opened.port);
    bool v6 = opened.v6 >= 0;
    std::vector<std::vector<std::string>> steps = {
        // No link-local address: the namespace must not speak for itself on the TUN.
        {"-n", name, "link", "set", "dev", kTunName, "addrgenmode", "none"},
        {"-n", name, "link", "set", "dev", kTunName, "mtu", "1280", "up"},
        {"-n", name, "link", "set", "dev", "lo", "up"},
        {"-n", name, "-4", "route", "add", "100.64.0.0/10", "dev", kTunName},
        {"-n", name, "-4", "rule", "add", "fwmark", "1", "lookup", kRouteTable},
        {"-n", name, "-4", "route", "add", "local", "default", "dev", "lo", "table", kRouteTable},
    };
    std::vector<std::vector<std::string>> steps6 = {
        {"-n", name, "-6", "route", "add", "fd2f:9c0a:71e4::/48", "dev", kTunName},
        {"-n", name, "-6", "rule", "add", "fwmark", "1", "lookup", kRouteTable},
        {"-n", name, "-6", "route", "add", "local", "default", "dev", "lo", "table", kRouteTable},
    };
    for (auto& s : steps)
        if (auto r = ip(s); !r) return fail("namespace " + name + ": " + r.error().text);
    for (auto& s : steps6) {
        if (!v6) break;
        if (auto r = ip(s); !r) {
            opened.v6_error = r.error().text;
            v6 = false;
        }
    }
    if (!v6) {
        if (opened.v6 >= 0) {
            ::close(opened.v6);
            ns->listeners_.pop_back();
        }
        log("usernat: no IPv6 TCP in " + name + " (" + opened.v6_error + "), IPv4 only");
    }

    Command nft("ip", {"netns", "exec", name, "nft", "-f", "-"});
    nft.input =
        "table inet vqnat {\n"
        "\tchain prerouting {\n"
        "\t\ttype filter hook prerouting priority mangle; policy accept;\n"
        "\t\tmeta l4proto tcp tproxy to :" +
        port +
        " meta mark set 1 accept\n"
        "\t}\n"
        "}\n";
    if (auto r = run_ok(runner, nft); !r) return fail("namespace " + name + ": " + r.error().text);
    return ns;
}

void TcpNamespace::close_fds() {
    for (int fd : listeners_) ::close(fd);
    listeners_.clear();
    if (tun_ >= 0) ::close(tun_);
    tun_ = -1;
}

TcpNamespace::~TcpNamespace() {
    close_fds();
    if (created_) (void)run_ok(*runner_, Command("ip", {"netns", "del", name_}));
}

bool TcpNamespace::write_packet(std::span<const uint8_t> packet) {
    if (!offloads_)
        return ::write(tun_, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
    uint8_t plain[vq::wg::tun_offload::kVnetHdrLen] = {};  // a whole packet, checksums done
    iovec iov[2] = {{plain, sizeof plain}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
    return ::writev(tun_, iov, 2) == static_cast<ssize_t>(sizeof plain + packet.size());
}

bool TcpNamespace::write_frame_parts(std::span<const std::span<const uint8_t>> parts) {
    if (!offloads_) return false;
    thread_local std::vector<iovec> iov;
    iov.clear();
    size_t total = 0;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
        total += p.size();
    }
    if (iov.empty() || iov.size() > IOV_MAX) return false;
    return ::writev(tun_, iov.data(), static_cast<int>(iov.size())) == static_cast<ssize_t>(total);
}

std::optional<TcpNamespace::Accepted> TcpNamespace::accept_one(int listener, int* failure) {
    while (true) {
        Accepted a;
        a.fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (a.fd < 0) {
            const int e = errno;
            if (e == EINTR || e == ECONNABORTED) continue;
            if (failure && !accept_error_is_transient(e)) *failure = e;
            return std::nullopt;
        }
        sockaddr_storage peer{}, local{};
        socklen_t plen = sizeof peer, llen = sizeof local;
        auto client = ::getpeername(a.fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0
                          ? SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), plen)
                          : std::nullopt;
        auto dest = ::getsockname(a.fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0
                        ? SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local), llen)
                        : std::nullopt;
        if (!client || !dest) {
            // Reset before we could look at it; take the next one.
            ::close(a.fd);
            continue;
        }
        a.client = plain(*client);
        a.destination = plain(*dest);
        apply_stack_settings(a.fd);
        return a;
    }
}

}  // namespace vq::usernat
