#pragma once
// The overlay network's virtual adapter: a Linux TUN device standing in for a utun.
//
// The descriptor is opened with IFF_TUN and packet information, so the kernel itself
// puts a 4-byte header in front of every packet: two flag bytes and the ethertype
// (0x0800 IPv4, 0x86DD IPv6) in network byte order. That keeps the adapter's framing
// contract: a 4-byte header precedes each packet on the descriptor, the header is
// chosen from the packet's version nibble on write and skipped on read.
//
// With offloads on (the default; CORVANE_TUN_OFFLOAD=off keeps the plain framing) a
// virtio-net header follows the 4-byte header: reads may return one large TCP or UDP
// segment and writes may carry one (see try_read_frame / write_frame); the packet calls
// below keep their meaning, with an empty virtio-net header.
//
// Configuration goes through `ip` via the process runner. Reads and writes are single
// system calls on a non-blocking descriptor, so one thread may read while others write.
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vq/common/error.h"
#include "vq/common/process.h"

namespace vq::wg::platform {

// Largest read of the copying read path, header included.
inline constexpr size_t kTunReadLimit = 2048;
inline constexpr size_t kTunHeaderLen = 4;

enum class WaitOutcome { Readable, TimedOut, Woken };

class TunDevice {
  public:
    virtual ~TunDevice() = default;

    // One packet without its 4-byte header; nothing when no packet waits or fewer than
    // 5 bytes were read; errors "utun read: {system error}".
    virtual Result<std::optional<std::vector<uint8_t>>> try_read_packet() = 0;

    // Empty packet: success, nothing written. Version 4 or 6 goes out behind its header
    // in one gathered write; any other nibble gives "utun write: unknown IP version
    // nibble {n}"; a failed write "utun writev: {system error}".
    virtual Result<void> write_packet(std::span<const uint8_t> packet) = 0;

    // Allocation-free read for the packet path: the packet (header stripped) lands in
    // `buf` and its length is returned; 0 means no packet (would block, or a runt).
    // A packet longer than `buf` is cut to it.
    virtual Result<size_t> try_read_packet_into(std::span<uint8_t> buf) = 0;

    // Waits until a packet can be read, `limit` passes, or wake() is called (a wake-up
    // before the wait is not lost; each wake() ends one wait).
    virtual WaitOutcome wait_readable(std::chrono::milliseconds limit) = 0;
    virtual void wake() = 0;

    // Whether frames carry a virtio-net header (offloads on).
    virtual bool offloads() const { return false; }
    // What the adapter's offloads came to, for the log: "on (...)" or "off: {why}".
    virtual std::string offload_text() const { return "off"; }
    // With offloads only: one frame (virtio-net header, then a packet of up to 64 KiB)
    // into `buf`; its length, 0 when none waits (or a runt). "utun read: {system error}".
    virtual Result<size_t> try_read_frame(std::span<uint8_t> buf);
    // With offloads only: one frame, virtio-net header first. "utun writev: {system error}".
    virtual Result<void> write_frame(std::span<const uint8_t> frame);
    // The same frame given in pieces, written together (by default joined first).
    virtual Result<void> write_frame_parts(std::span<const std::span<const uint8_t>> parts);
};

class UtunTunnel final : public TunDevice {
  public:
    // Opens a new adapter. Without a unit the kernel picks the name from "utun%d";
    // with one, the adapter is "utun{unit}". The adapter disappears when the last
    // shared holder lets go (the descriptor closes).
    // Errors: "linux_tun: open(/dev/net/tun): {}", "linux_tun: ioctl(TUNSETIFF): {}",
    // "linux_tun: fcntl(O_NONBLOCK): {}", "linux_tun: eventfd: {}".
    static Result<std::shared_ptr<UtunTunnel>> create(
        std::optional<uint32_t> unit = std::nullopt,
        std::shared_ptr<ToolRunner> runner = SystemToolRunner::shared());

    // Wraps an already open packet descriptor (a TUN descriptor with packet
    // information, or one end of a SOCK_SEQPACKET pair in tests). Takes ownership.
    static Result<std::shared_ptr<UtunTunnel>> adopt(
        int fd, std::string name, std::shared_ptr<ToolRunner> runner = SystemToolRunner::shared());

    ~UtunTunnel() override;
    UtunTunnel(const UtunTunnel&) = delete;
    UtunTunnel& operator=(const UtunTunnel&) = delete;

    const std::string& name() const { return name_; }
    int fd() const { return fd_; }

    // Addresses in host byte order. Sets the address with the netmask's prefix, MTU
    // 1280, the link up, and a route of the address's network onto the adapter.
    // A different address set earlier by this call is taken off the adapter.
    // Errors: "linux_tun: io: {}" (tool could not start or timed out),
    // "linux_tun: ip failed: {stderr}", "linux_tun: ip failed: ip link set dev {name}
    // mtu 1280 up: {stderr}", "linux_tun: ip failed: ip route replace {net}/{len} dev
    // {name}: {stderr}".
    Result<void> set_ipv4_address(uint32_t addr, uint32_t netmask);
    // No route is added; the kernel's prefix route suffices.
    Result<void> set_ipv6_address(const in6_addr& addr, uint8_t prefix_len);
    // Adds ADDR/32 and a host route onto the adapter (the route's outcome is ignored).
    Result<void> add_secondary_ipv4(uint32_t addr);
    // Outcomes ignored.
    void remove_secondary_ipv4(uint32_t addr);

    Result<std::optional<std::vector<uint8_t>>> try_read_packet() override;
    Result<void> write_packet(std::span<const uint8_t> packet) override;
    Result<size_t> try_read_packet_into(std::span<uint8_t> buf) override;
    WaitOutcome wait_readable(std::chrono::milliseconds limit) override;
    void wake() override;
    bool offloads() const override { return vnet_; }
    std::string offload_text() const override { return offload_text_; }
    Result<size_t> try_read_frame(std::span<uint8_t> buf) override;
    Result<void> write_frame(std::span<const uint8_t> frame) override;
    Result<void> write_frame_parts(std::span<const std::span<const uint8_t>> parts) override;

  private:
    UtunTunnel(int fd, int wake_fd, std::string name, std::shared_ptr<ToolRunner> runner);
    Result<void> write_parts(std::span<const uint8_t> packet, bool with_vnet);
    // One read into `buf` behind the 4-byte header; 0 when nothing waits or fewer than
    // `min_len` bytes came after the header.
    Result<size_t> read_behind_header(std::span<uint8_t> buf, size_t min_len);
    Result<std::string> ip(std::vector<std::string> args);

    int fd_;
    int wake_fd_;
    std::string name_;
    std::shared_ptr<ToolRunner> runner_;
    std::mutex cfg_mu_;  // configuration calls only; the packet path takes no lock
    std::optional<std::pair<uint32_t, int>> primary_v4_;  // address, prefix length
    bool vnet_ = false;
    std::string offload_text_ = "off";
};

// Header bytes for a packet's version nibble; nothing for other versions.
std::optional<std::array<uint8_t, kTunHeaderLen>> tun_header_for(uint8_t first_byte);

}  // namespace vq::wg::platform

namespace vq::wg {
using platform::TunDevice;
using platform::UtunTunnel;
}  // namespace vq::wg
