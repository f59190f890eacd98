#include "vq/mesh/utun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

#include "vq/common/overlay.h"
#include "wireguard/platform/tun_offload.h"
#include "wireguard/udp_batch.h"

// Older kernel headers lack the UDP segmentation flags; the kernel says whether it knows them.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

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

// The kernel drops what the host sends to the adapter once its queue is full (the TUN
// driver has no back-pressure). Packet by packet, the default 500 slots hold only about
// 640 KB, which a few TCP streams overrun between two reads; with offloads each slot
// holds a whole segment and the default is plenty. Best effort: a refusal changes nothing.
void deepen_queue(const std::string& name) {
    constexpr int kPlainQueue = 2048;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    ifreq q{};
    std::memcpy(q.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
    q.ifr_qlen = kPlainQueue;
    (void)::ioctl(s, SIOCSIFTXQLEN, &q);
    ::close(s);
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
    std::string wanted = unit ? "utun" + std::to_string(*unit) : "utun%d";
    if (wanted.size() >= IFNAMSIZ) {
        ::close(fd);
        return tun_error("ioctl(TUNSETIFF)", EINVAL);
    }
    bool vnet = udp_batch::setting_on("CORVANE_TUN_OFFLOAD");
    std::string offload = "off (CORVANE_TUN_OFFLOAD)";
    auto set_iff = [&](bool with_vnet) {
        std::memset(&ifr, 0, sizeof ifr);
        // With packet information: the kernel frames each packet.
        ifr.ifr_flags = static_cast<short>(IFF_TUN | (with_vnet ? IFF_VNET_HDR : 0));
        std::memcpy(ifr.ifr_name, wanted.data(), wanted.size());
        return ::ioctl(fd, TUNSETIFF, &ifr) == 0 ? 0 : errno;
    };
    int e = set_iff(vnet);
    if (e != 0 && vnet) {
        offload = "off: ioctl(TUNSETIFF) with a virtio-net header: " + os_error(e);
        vnet = false;
        e = set_iff(false);
    }
    if (e != 0) {
        ::close(fd);
        return tun_error("ioctl(TUNSETIFF)", e);
    }
    if (vnet) {
        // The most the kernel takes: TCP segmentation both ways, then UDP segmentation
        // where the kernel has it. Without any, reads still carry the header and writes
        // may still be coalesced segments.
        struct Level {
            unsigned flags;
            const char* text;
        };
        const Level levels[] = {
            {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6,
             "on (checksum, tso4, tso6, uso)"},
            {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6, "on (checksum, tso4, tso6; uso refused)"},
            {TUN_F_CSUM, "on (checksum only; tso refused)"},
        };
        offload.clear();
        int refused = 0;
        for (const Level& l : levels) {
            if (::ioctl(fd, TUNSETOFFLOAD, l.flags) == 0) {
                offload = l.text;
                break;
            }
            refused = errno;
        }
        if (offload.empty())
            offload = "on (coalesced writes only; ioctl(TUNSETOFFLOAD): " + os_error(refused) + ")";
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
    if (!vnet) deepen_queue(name);
    auto tun = adopt(fd, std::move(name), std::move(runner));
    if (tun) {
        (*tun)->vnet_ = vnet;
        (*tun)->offload_text_ = offload;
    }
    return tun;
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
    if (vnet_) {
        std::vector<uint8_t> buf(kTunReadLimit, 0);
        auto n = try_read_packet_into(buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::nullopt;
        buf.resize(*n);
        return buf;
    }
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
    if (vnet_) {
        // One packet at a time: a frame is completed (checksum) or cut by the splitter,
        // and only its first packet fits the caller's buffer, so large segments are the
        // business of try_read_frame alone.
        thread_local std::vector<uint8_t> frame(tun_offload::kMaxFrame);
        thread_local tun_offload::SegmentSplitter splitter;
        for (;;) {
            auto n = try_read_frame(frame);
            if (!n || *n == 0) return n;
            if (!splitter.start(std::span(frame).first(*n), buf.size())) continue;
            if (splitter.segments() != 1) continue;
            return splitter.next(buf);
        }
    }
    return read_behind_header(buf, 1);
}

Result<size_t> UtunTunnel::read_behind_header(std::span<uint8_t> buf, size_t min_len) {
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
    if (static_cast<size_t>(n) < kTunHeaderLen + min_len) return 0;
    return static_cast<size_t>(n) - kTunHeaderLen;
}

Result<size_t> TunDevice::try_read_frame(std::span<uint8_t>) {
    return fail(ErrorKind::Other, "utun read: offloads are off");
}

Result<void> TunDevice::write_frame(std::span<const uint8_t>) {
    return fail(ErrorKind::Other, "utun write: offloads are off");
}

Result<size_t> UtunTunnel::try_read_frame(std::span<uint8_t> buf) {
    if (!vnet_) return TunDevice::try_read_frame(buf);
    return read_behind_header(buf, tun_offload::kVnetHdrLen + 1);
}

Result<void> TunDevice::write_frame_parts(std::span<const std::span<const uint8_t>> parts) {
    thread_local std::vector<uint8_t> joined;
    joined.clear();
    for (const auto& p : parts) joined.insert(joined.end(), p.begin(), p.end());
    return write_frame(joined);
}

Result<void> UtunTunnel::write_frame_parts(std::span<const std::span<const uint8_t>> parts) {
    if (!vnet_) return TunDevice::write_frame_parts(parts);
    // The IP version is the first byte after the virtio-net header, in whichever piece.
    size_t skip = tun_offload::kVnetHdrLen;
    std::optional<uint8_t> first;
    for (const auto& p : parts) {
        if (p.size() > skip) {
            first = p[skip];
            break;
        }
        skip -= p.size();
    }
    if (!first) return {};
    auto hdr = tun_header_for(*first);
    if (!hdr)
        return fail(ErrorKind::InvalidInput,
                    "utun write: unknown IP version nibble " + std::to_string(*first >> 4));
    thread_local std::vector<iovec> iov;
    iov.clear();
    iov.push_back({hdr->data(), hdr->size()});
    for (const auto& p : parts)
        if (!p.empty()) iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
    if (iov.size() > IOV_MAX) return TunDevice::write_frame_parts(parts);
    ssize_t n;
    do {
        n = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int e = errno;
        return fail(kind_from_errno(e), "utun writev: " + os_error(e));
    }
    return {};
}

Result<void> UtunTunnel::write_frame(std::span<const uint8_t> frame) {
    if (!vnet_) return TunDevice::write_frame(frame);
    if (frame.size() <= tun_offload::kVnetHdrLen) return {};
    return write_parts(frame, false);
}

Result<void> UtunTunnel::write_packet(std::span<const uint8_t> packet) {
    if (packet.empty()) return {};
    return write_parts(packet, vnet_);
}

Result<void> UtunTunnel::write_parts(std::span<const uint8_t> bytes, bool with_vnet) {
    // `bytes` is a packet, or (offloads on, with_vnet false) a frame that starts with
    // its own virtio-net header.
    size_t ip_at = vnet_ && !with_vnet ? tun_offload::kVnetHdrLen : 0;
    auto hdr = tun_header_for(bytes[ip_at]);
    if (!hdr)
        return fail(ErrorKind::InvalidInput,
                    "utun write: unknown IP version nibble " + std::to_string(bytes[ip_at] >> 4));
    static const uint8_t kEmptyVnet[tun_offload::kVnetHdrLen] = {};
    iovec iov[3];
    int parts = 0;
    iov[parts++] = {hdr->data(), hdr->size()};
    if (with_vnet) iov[parts++] = {const_cast<uint8_t*>(kEmptyVnet), sizeof kEmptyVnet};
    iov[parts++] = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
    ssize_t n;
    do {
        n = ::writev(fd_, iov, parts);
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
