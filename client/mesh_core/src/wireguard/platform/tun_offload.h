#pragma once
// Large segments on the adapter. With offloads on, every frame on the adapter's
// descriptor carries a virtio-net header in front of the packet: on read the kernel
// may hand over one TCP (or UDP) segment of up to 64 KiB that still has to be cut into
// packets of the overlay's size, or one packet whose checksum is left for us; on write
// we may hand it one large TCP segment made of several packets of one flow.
//
// SegmentSplitter does the cutting: each packet gets its own IP length, IPv4 id and
// header checksum, TCP sequence number, flags and checksum (or UDP length and checksum).
// Nothing in the virtio-net header is trusted for a length: the packet's own headers
// say where things are, and a frame whose header and packet disagree is dropped.
//
// Coalescer does the joining: TCP packets of one flow that follow each other in one
// batch (same addresses, ports, acknowledgement, window and options, the sequence
// numbers in line, every payload but the last of one size) become one segment, as the
// kernel's own receive coalescing would make of them. It reads every packet's checksums
// before joining it, unless it is told the packets were authenticated on their way (as
// a WireGuard message's are by its tag): then their checksums are taken as they are,
// as the kernel's own WireGuard marks what it decrypts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vq::wg::tun_offload {

inline constexpr size_t kVnetHdrLen = 10;
// Largest frame on the descriptor: the header and a packet of 64 KiB.
inline constexpr size_t kMaxFrame = kVnetHdrLen + 65535;

inline constexpr uint8_t kNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoUdp = 3;  // fragmentation offload; never asked for
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoUdpL4 = 5;
inline constexpr uint8_t kGsoEcn = 0x80;

// The header's fields, in host byte order (the adapter uses the host's order).
struct VnetHdr {
    uint8_t flags = 0;
    uint8_t gso_type = kGsoNone;
    uint16_t hdr_len = 0;
    uint16_t gso_size = 0;
    uint16_t csum_start = 0;
    uint16_t csum_offset = 0;
};

VnetHdr read_vnet_hdr(std::span<const uint8_t, kVnetHdrLen> bytes);
void write_vnet_hdr(const VnetHdr& h, std::span<uint8_t, kVnetHdrLen> out);

class SegmentSplitter {
  public:
    // Takes one frame as read from the adapter (virtio-net header, then the packet).
    // `max_packet` bounds every packet that next() writes. False, and nothing to take,
    // for a malformed or unsupported frame.
    bool start(std::span<const uint8_t> frame, size_t max_packet);
    bool done() const { return next_ >= count_; }
    size_t segments() const { return count_; }
    // The next packet, written to `out` (at least `max_packet` bytes); its length.
    size_t next(std::span<uint8_t> out);

  private:
    std::span<const uint8_t> packet_;
    size_t count_ = 0;
    size_t next_ = 0;
    size_t ip_len_ = 0;   // IP header
    size_t l4_len_ = 0;   // TCP or UDP header
    size_t payload_ = 0;  // bytes after both headers
    size_t seg_ = 0;      // payload bytes per packet
    uint8_t proto_ = 0;
    bool v6_ = false;
    bool whole_ = false;  // one packet, passed on with its checksum completed if asked
    VnetHdr hdr_;
};

class Coalescer {
  public:
    enum class Checksums {
        Verify,         // a packet with a damaged checksum stays alone
        Authenticated,  // the packets' integrity is known: their checksums go unread
    };
    explicit Coalescer(Checksums checksums = Checksums::Verify) : checksums_(checksums) {}
    void clear();
    // Adds the next packet for the adapter. Only its headers are copied: the packet's
    // bytes must stay where they are until its frame has been written.
    void add(std::span<const uint8_t> packet);
    // The frames to write, in order: each a virtio-net header and its packet.
    size_t size() const { return used_; }
    // Frame i in pieces, for one gathering write: the header and the first packet's
    // headers, then the payloads (or the whole packet of a frame that joined nothing).
    std::span<const std::span<const uint8_t>> frame_parts(size_t i);
    // Frame i in one piece (copied together).
    std::span<const uint8_t> frame(size_t i);

  private:
    struct Item {
        std::vector<uint8_t> head;  // header room, then the first packet's own headers
        std::vector<std::span<const uint8_t>> parts;  // head first, then what follows it
        std::vector<uint8_t> whole;                   // frame(), when asked for
        std::array<uint8_t, 36> flow{};
        size_t length = 0;  // the packet (or segment) after the virtio-net header
        size_t ip_len = 0;
        size_t tcp_len = 0;
        size_t gso_size = 0;
        size_t segments = 0;
        uint32_t next_seq = 0;
        bool tcp = false;  // may take more packets of its flow
        bool v6 = false;
        bool open = false;
    };
    bool try_join(Item& item, std::span<const uint8_t> packet, size_t ip_len, size_t tcp_len);
    void finish(Item& item);

    std::vector<Item> items_;  // kept across batches to keep their buffers
    size_t used_ = 0;
    Checksums checksums_;
};

}  // namespace vq::wg::tun_offload
