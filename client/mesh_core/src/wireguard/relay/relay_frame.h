#pragma once
// Relay frames: the unit by which WireGuard datagrams travel through a personal relay.
//
//   byte 0      type (top bit always set, so WireGuard and STUN share the socket)
//   bytes 1..4  body length, big-endian u32 (32 + payload length)
//   bytes 5..36 a raw 32-byte WireGuard public key
//   bytes 37..  payload: one WireGuard datagram, opaque to the relay
//
// Over UDP one datagram carries exactly one frame; over the TCP 443 disguise frames follow each
// other in the TLS stream and `drain_frames` splits them. No I/O here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vq/common/bytes.h"

namespace vq::wg::relay {

enum FrameType : uint8_t {
    kRegistration = 0x81,  // client -> relay: the client's own key, no payload, length 32
    kSend = 0x84,          // client -> relay: destination key + datagram
    kReceive = 0x85,       // relay -> client: source key + datagram
    kTouch = 0x86,         // client -> relay: refreshes a registration; nothing else is read
};

inline constexpr size_t kHeaderLen = 5;
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kMinKeyedFrame = kHeaderLen + kKeyLen;  // 37
// On a stream a larger length field is fatal: largest body 65,536, largest frame 65,541 bytes.
inline constexpr uint32_t kMaxBodyLen = 65536;
inline constexpr size_t kMaxFrameLen = kHeaderLen + kMaxBodyLen;

using Key = std::span<const uint8_t, kKeyLen>;

// True when a datagram's first byte marks a relay frame (WireGuard types 1..4 and STUN never
// set the top bit).
inline bool is_relay_frame(uint8_t first_byte) {
    return (first_byte & 0x80) != 0;
}

// A send frame: 0x84, 32 + payload length, the destination's key, the payload. The payload is
// not limited here; callers pass single WireGuard datagrams.
std::vector<uint8_t> send_frame(Key key, std::span<const uint8_t> payload);
// The same with type 0x85; the key is the source's.
std::vector<uint8_t> recv_frame(Key key, std::span<const uint8_t> payload);
// The 37-byte registration frame: 0x81, 00 00 00 20, the client's own key.
std::array<uint8_t, kMinKeyedFrame> registration_frame(Key own_key);

// Writes a keyed frame of `type` into `out` without allocating, for hot paths that keep a
// scratch buffer. `out` must hold at least 37 + payload bytes; returns the frame length.
size_t write_frame(std::span<uint8_t> out, uint8_t type, Key key, std::span<const uint8_t> payload);

// One frame as read from a whole datagram (or a whole frame taken off a stream). The spans
// point into the bytes given to `parse_frame`.
struct FrameView {
    uint8_t type = 0;
    std::span<const uint8_t> key;      // 32 bytes for registration, send and receive; else empty
    std::span<const uint8_t> payload;  // empty for registration and touch

    Key key32() const { return key.first<kKeyLen>(); }  // keyed frames only
};

// Reads one frame that fills `bytes` exactly:
//   - touch (0x86): recognised by its first byte alone; key and payload are not read;
//   - registration (0x81): exactly 37 bytes with a length field of 32;
//   - send / receive (0x84 / 0x85): at least 37 bytes and a length field equal to size - 5;
//   - anything else (other types, WireGuard, short or inconsistent input): nothing.
std::optional<FrameView> parse_frame(std::span<const uint8_t> bytes);

// The big-endian length field of a frame header; `header` must hold at least 5 bytes.
inline uint32_t frame_body_len(std::span<const uint8_t> header) {
    return load_be32(header.data() + 1);
}

// Splits a stream buffer into frames. While the buffer holds at least 5 bytes: a length field
// above 65,536 stops with true (oversized: the caller ends the connection; that frame stays in
// the buffer); fewer than 5 + length bytes stops with false (wait for more); otherwise the
// whole frame, header included, goes to `handler` and is removed from the front. The type byte
// is not looked at. `handler` is called as handler(std::span<const uint8_t> frame); the span is
// valid only during the call and the handler must not touch `buf`.
template <typename Handler>
bool drain_frames(std::vector<uint8_t>& buf, Handler&& handler) {
    size_t off = 0;
    bool oversized = false;
    // Consumed frames leave the buffer even when the handler throws.
    struct Consume {
        std::vector<uint8_t>& buf;
        size_t& off;
        ~Consume() {
            if (off) buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(off));
        }
    } consume{buf, off};
    while (buf.size() - off >= kHeaderLen) {
        std::span<const uint8_t> rest(buf.data() + off, buf.size() - off);
        uint32_t len = frame_body_len(rest);
        if (len > kMaxBodyLen) {
            oversized = true;
            break;
        }
        size_t total = kHeaderLen + len;
        if (rest.size() < total) break;
        off += total;
        handler(rest.first(total));
    }
    return oversized;
}

}  // namespace vq::wg::relay
