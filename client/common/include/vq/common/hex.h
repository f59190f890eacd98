#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

std::string to_hex(std::span<const uint8_t> bytes);  // lower case
// Exact decoding: even length, hex digits of either case, nothing else.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

using Key32 = std::array<uint8_t, 32>;
std::optional<Key32> key32_from_hex(std::string_view text);
inline std::string to_hex(const Key32& k) {
    return to_hex(std::span<const uint8_t>(k));
}
// For hash maps of public keys: the keys are uniformly random already.
struct Key32Hash {
    size_t operator()(const Key32& k) const noexcept {
        size_t h;
        std::memcpy(&h, k.data(), sizeof h);
        return h;
    }
};

}  // namespace vq
