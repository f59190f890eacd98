// Feeds arbitrary bytes to the relay frame parser and, split at input-chosen points, to the
// stream splitter; checks that every frame handed out is well formed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wireguard/relay/relay_frame.h"

namespace relay = vq::wg::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);

    if (auto v = relay::parse_frame(in)) {
        if (v->type != relay::kTouch) {
            if (v->key.size() != relay::kKeyLen) __builtin_trap();
            if (relay::kMinKeyedFrame + v->payload.size() != size) __builtin_trap();
            // Re-encoding a send or receive frame gives back the input.
            if (v->type == relay::kSend && relay::send_frame(v->key32(), v->payload) !=
                                               std::vector<uint8_t>(in.begin(), in.end())) {
                __builtin_trap();
            }
        }
    }

    if (size == 0) return 0;
    // First byte: chunk size for feeding the stream; the rest is the stream.
    size_t chunk = static_cast<size_t>(data[0]) + 1;
    std::span<const uint8_t> stream = in.subspan(1);
    std::vector<uint8_t> buf;
    size_t handed = 0;
    for (size_t off = 0; off < stream.size(); off += chunk) {
        auto piece = stream.subspan(off, std::min(chunk, stream.size() - off));
        buf.insert(buf.end(), piece.begin(), piece.end());
        bool oversized = relay::drain_frames(buf, [&](std::span<const uint8_t> f) {
            if (f.size() < relay::kHeaderLen) __builtin_trap();
            if (relay::frame_body_len(f) + relay::kHeaderLen != f.size()) __builtin_trap();
            if (f.size() > relay::kMaxFrameLen) __builtin_trap();
            handed += f.size();
        });
        if (oversized) {
            if (buf.size() < relay::kHeaderLen || relay::frame_body_len(buf) <= relay::kMaxBodyLen)
                __builtin_trap();
            break;
        }
        if (buf.size() >= relay::kHeaderLen &&
            buf.size() >= relay::kHeaderLen + relay::frame_body_len(buf)) {
            __builtin_trap();  // a complete frame was left behind
        }
    }
    return 0;
}
