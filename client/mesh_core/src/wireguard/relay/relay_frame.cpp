#include "wireguard/relay/relay_frame.h"

#include <cstring>

namespace vq::wg::relay {
namespace {

void put_header(uint8_t* out, uint8_t type, uint32_t body_len) {
    out[0] = type;
    store_be32(out + 1, body_len);
}

std::vector<uint8_t> keyed_frame(uint8_t type, Key key, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out(kMinKeyedFrame + payload.size());
    write_frame(out, type, key, payload);
    return out;
}

}  // namespace

size_t write_frame(std::span<uint8_t> out, uint8_t type, Key key,
                   std::span<const uint8_t> payload) {
    size_t total = kMinKeyedFrame + payload.size();
    put_header(out.data(), type, static_cast<uint32_t>(kKeyLen + payload.size()));
    std::memcpy(out.data() + kHeaderLen, key.data(), kKeyLen);
    if (!payload.empty()) std::memcpy(out.data() + kMinKeyedFrame, payload.data(), payload.size());
    return total;
}

std::vector<uint8_t> send_frame(Key key, std::span<const uint8_t> payload) {
    return keyed_frame(kSend, key, payload);
}

std::vector<uint8_t> recv_frame(Key key, std::span<const uint8_t> payload) {
    return keyed_frame(kReceive, key, payload);
}

std::array<uint8_t, kMinKeyedFrame> registration_frame(Key own_key) {
    std::array<uint8_t, kMinKeyedFrame> out{};
    write_frame(out, kRegistration, own_key, {});
    return out;
}

std::optional<FrameView> parse_frame(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    FrameView v;
    v.type = bytes[0];
    switch (v.type) {
        case kTouch:
            return v;
        case kRegistration:
            if (bytes.size() != kMinKeyedFrame || frame_body_len(bytes) != kKeyLen) {
                return std::nullopt;
            }
            break;
        case kSend:
        case kReceive:
            if (bytes.size() < kMinKeyedFrame ||
                frame_body_len(bytes) != bytes.size() - kHeaderLen) {
                return std::nullopt;
            }
            break;
        default:
            return std::nullopt;
    }
    v.key = bytes.subspan(kHeaderLen, kKeyLen);
    v.payload = bytes.subspan(kMinKeyedFrame);
    return v;
}

}  // namespace vq::wg::relay
