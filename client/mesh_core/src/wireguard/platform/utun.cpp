#include "vq/mesh/utun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "vq/common/overlay.h"

namespace vq::wg::platform {

namespace {

std::string os_error(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::unexpected<Error> tun_error(std::string_view what, int err) {
    return fail(kind_from_errno(err), "linux_tun: " + std::string(what) + ": " + os_error(err));
}

std::string cidr(uint32_t host_order_addr, int prefix) {
    return ipv4_text(host_order_addr) + "/" + std::to_string(prefix);
}

}  // namespace

std::optional<std::array<uint8_t, kTunHeaderLen>> tun_header_for(uint8_t first_byte) {
    // Packet information: flags (0), then the ethertype, both big-endian.
    switch (first_byte >> 4) {
        case 4:
            return std::array<uint8_t, kTunHeaderLen>{0, 0, 0x08, 0x00};
        case 6:
            return std::array<uint8_t, kTunHeaderLen>{0, 0, 0x86, 0xDD};
        default:
            return std::nullopt;
    }
}

UtunTunnel::UtunTunnel(int fd, int wake_fd, std::string name, std::shared_ptr<ToolRunner> runner)
    : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)), runner_(std::move(runner)) {}

UtunTunnel::~UtunTunnel() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<std::shared_ptr<UtunTunnel>> UtunTunnel::create(std::optional<uint32_t> unit,
                                                       std::shared_ptr<ToolRunner> runner) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return tun_error("open(/dev/net/tun)", errno);

    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN;  // with packet information: the kernel frames each packet
    std::string wanted = unit ? "utun" + std::to_string(*unit) : "utun%d";
    if (wanted.size() >= IFNAMSIZ) {
        ::close(fd);
        return tun_error("ioctl(TUNSETIFF)", EINVAL);
    }
    std::memcpy(ifr.ifr_name, wanted.data(), wanted.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        int e = errno;
        ::close(fd);
        return tun_error("ioctl(TUNSETIFF)", e);
    }
    size_t len = ::strnlen(ifr.ifr_name, IFNAMSIZ);
    if (len == IFNAMSIZ) {
        ::close(fd);
        return fail(ErrorKind::InvalidData, "linux_tun: interface name: not terminated");
    }
    std::string name(ifr.ifr_name, len);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        int e = errno;
        ::close(fd);
        return tun_error("fcntl(O_NONBLOCK)", e);
    }
    return adopt(fd, std::move(name), std::move(runner));
}

Result<std::shared_ptr<UtunTunnel>> UtunTunnel::adopt(int fd, std::string name,
                                                      std::shared_ptr<ToolRunner> runner) {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int e = errno;
        ::close(fd);
        return tun_error("eventfd", e);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return std::shared_ptr<UtunTunnel>(
        new UtunTunnel(fd, wake, std::move(name), std::move(runner)));
}

Result<std::string> UtunTunnel::ip(std::vector<std::string> args) {
    Command cmd("ip", std::move(args));
    auto r = runner_->run(cmd);
    if (!r) return fail(r.error().kind, "linux_tun: io: " + r.error().text);
    if (!r->success()) return fail(ErrorKind::Other, "linux_tun: ip failed: " + tool_text(r->err));
    return r->out;
}

Result<void> UtunTunnel::set_ipv4_address(uint32_t addr, uint32_t netmask) {
    std::lock_guard lk(cfg_mu_);
    int prefix = std::popcount(netmask);
    uint32_t net = addr & netmask;
    if (auto r = ip({"-4", "addr", "replace", cidr(addr, prefix), "dev", name_}); !r)
        return std::unexpected(r.error());

    // The tool's own message names the command, as the route step does.
    Command link("ip", {"link", "set", "dev", name_, "mtu", "1280", "up"});
    auto lr = runner_->run(link);
    if (!lr) return fail(lr.error().kind, "linux_tun: io: " + lr.error().text);
    if (!lr->success())
        return fail("linux_tun: ip failed: ip link set dev " + name_ +
                    " mtu 1280 up: " + tool_text(lr->err));

    // Re-applying a different address replaces the old one, as a point-to-point
    // address change would; secondary addresses are left alone.
    if (primary_v4_ && (primary_v4_->first != addr || primary_v4_->second != prefix)) {
        auto [old, old_prefix] = *primary_v4_;
        (void)runner_->run(
            Command("ip", {"-4", "addr", "del", cidr(old, old_prefix), "dev", name_}));
        uint32_t old_net = old & (old_prefix ? ~0u << (32 - old_prefix) : 0u);
        if (old_net != net || old_prefix != prefix)
            (void)runner_->run(
                Command("ip", {"-4", "route", "del", cidr(old_net, old_prefix), "dev", name_}));
    }
    primary_v4_ = std::make_pair(addr, prefix);

    Command route("ip", {"-4", "route", "replace", cidr(net, prefix), "dev", name_});
    auto rr = runner_->run(route);
    if (!rr) return fail(rr.error().kind, "linux_tun: io: " + rr.error().text);
    if (!rr->success())
        return fail("linux_tun: ip failed: ip route replace " + cidr(net, prefix) + " dev " +
                    name_ + ": " + tool_text(rr->err));
    return {};
}

Result<void> UtunTunnel::set_ipv6_address(const in6_addr& addr, uint8_t prefix_len) {
    std::lock_guard lk(cfg_mu_);
    std::string text = ipv6_text(addr) + "/" + std::to_string(prefix_len);
    if (auto r = ip({"-6", "addr", "replace", text, "dev", name_}); !r)
        return std::unexpected(r.error());
    return {};
}

Result<void> UtunTunnel::add_secondary_ipv4(uint32_t addr) {
    std::lock_guard lk(cfg_mu_);
    if (auto r = ip({"-4", "addr", "replace", cidr(addr, 32), "dev", name_}); !r)
        return std::unexpected(r.error());
    (void)runner_->run(Command("ip", {"-4", "route", "replace", cidr(addr, 32), "dev", name_}));
    return {};
}

void UtunTunnel::remove_secondary_ipv4(uint32_t addr) {
    std::lock_guard lk(cfg_mu_);
    (void)runner_->run(Command("ip", {"-4", "addr", "del", cidr(addr, 32), "dev", name_}));
    (void)runner_->run(Command("ip", {"-4", "route", "del", cidr(addr, 32), "dev", name_}));
}

Result<std::optional<std::vector<uint8_t>>> UtunTunnel::try_read_packet() {
    std::vector<uint8_t> buf(kTunReadLimit, 0);
    ssize_t n;
    do {
        n = ::read(fd_, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        int e = errno;
        return fail(kind_from_errno(e), "utun read: " + os_error(e));
    }
    if (static_cast<size_t>(n) <= kTunHeaderLen) return std::nullopt;
    buf.erase(buf.begin() + n, buf.end());
    buf.erase(buf.begin(), buf.begin() + kTunHeaderLen);
    return buf;
}

Result<size_t> UtunTunnel::try_read_packet_into(std::span<uint8_t> buf) {
    uint8_t hdr[kTunHeaderLen];
    iovec iov[2] = {{hdr, sizeof hdr}, {buf.data(), buf.size()}};
    ssize_t n;
    do {
        n = ::readv(fd_, iov, 2);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        int e = errno;
        return fail(kind_from_errno(e), "utun read: " + os_error(e));
    }
    if (static_cast<size_t>(n) <= kTunHeaderLen) return 0;
    return static_cast<size_t>(n) - kTunHeaderLen;
}

Result<void> UtunTunnel::write_packet(std::span<const uint8_t> packet) {
    if (packet.empty()) return {};
    auto hdr = tun_header_for(packet[0]);
    if (!hdr)
        return fail(ErrorKind::InvalidInput,
                    "utun write: unknown IP version nibble " + std::to_string(packet[0] >> 4));
    iovec iov[2] = {{hdr->data(), hdr->size()},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
    ssize_t n;
    do {
        n = ::writev(fd_, iov, 2);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int e = errno;
        return fail(kind_from_errno(e), "utun writev: " + os_error(e));
    }
    return {};
}

WaitOutcome UtunTunnel::wait_readable(std::chrono::milliseconds limit) {
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ms = static_cast<int>(std::clamp<int64_t>(limit.count(), 0, 1 << 30));
    int r = ::poll(pfd, 2, ms);
    if (r <= 0) return WaitOutcome::TimedOut;  // EINTR counts as a short wait
    if (pfd[1].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake_fd_, &v, sizeof v);
        return WaitOutcome::Woken;
    }
    // Errors and hang-ups surface through the next read.
    return WaitOutcome::Readable;
}

void UtunTunnel::wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

}  // namespace vq::wg::platform
