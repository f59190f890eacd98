#pragma once
// Wire layout of the four WireGuard messages and the protocol's fixed numbers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "vq/common/bytes.h"

namespace vq::wg::noise {

enum MessageType : uint8_t {
    kHandshakeInitiation = 1,
    kHandshakeResponse = 2,
    kCookieReply = 3,
    kTransportData = 4,
};

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportOverhead = kTransportHeaderSize + 16;  // header + tag
inline constexpr size_t kKeepaliveSize = kTransportOverhead;

// Offsets inside an initiation.
inline constexpr size_t kInitSender = 4;
inline constexpr size_t kInitEphemeral = 8;
inline constexpr size_t kInitStatic = 40;     // 32 + 16 tag
inline constexpr size_t kInitTimestamp = 88;  // 12 + 16 tag
inline constexpr size_t kInitMac1 = 116;
inline constexpr size_t kInitMac2 = 132;

// Offsets inside a response.
inline constexpr size_t kRespSender = 4;
inline constexpr size_t kRespReceiver = 8;
inline constexpr size_t kRespEphemeral = 12;
inline constexpr size_t kRespEmpty = 44;  // 0 + 16 tag
inline constexpr size_t kRespMac1 = 60;
inline constexpr size_t kRespMac2 = 76;

// Offsets inside a cookie reply.
inline constexpr size_t kCookieReceiver = 4;
inline constexpr size_t kCookieNonce = 8;
inline constexpr size_t kCookieSealed = 32;  // 16 + 16 tag

// Offsets inside a transport message.
inline constexpr size_t kDataReceiver = 4;
inline constexpr size_t kDataCounter = 8;

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

using namespace std::chrono_literals;
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieSecretLifetime = 120s;
// A cookie is used a little less long than the responder keeps the secret that made it.
inline constexpr auto kCookieLifetime = 120s - 5s;
inline constexpr auto kZeroKeysAfter = 3 * kRejectAfterTime;
inline constexpr uint32_t kRekeyJitterMs = 334;
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);

// A message type byte followed by three zero bytes, and exactly the size that type has
// (transport messages: at least the overhead). Anything else is not WireGuard.
inline std::optional<MessageType> classify(std::span<const uint8_t> d) {
    if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return std::nullopt;
    switch (d[0]) {
        case kHandshakeInitiation:
            if (d.size() == kInitiationSize) return kHandshakeInitiation;
            break;
        case kHandshakeResponse:
            if (d.size() == kResponseSize) return kHandshakeResponse;
            break;
        case kCookieReply:
            if (d.size() == kCookieReplySize) return kCookieReply;
            break;
        case kTransportData:
            if (d.size() >= kTransportOverhead) return kTransportData;
            break;
        default:
            break;
    }
    return std::nullopt;
}

// Receiver index of a response, cookie reply or transport message; none for an
// initiation (which names only its sender) or for anything malformed.
inline std::optional<uint32_t> peek_receiver_index(std::span<const uint8_t> d) {
    auto t = classify(d);
    if (!t) return std::nullopt;
    switch (*t) {
        case kHandshakeResponse:
            return load_le32(d.data() + kRespReceiver);
        case kCookieReply:
            return load_le32(d.data() + kCookieReceiver);
        case kTransportData:
            return load_le32(d.data() + kDataReceiver);
        default:
            return std::nullopt;
    }
}

}  // namespace vq::wg::noise
