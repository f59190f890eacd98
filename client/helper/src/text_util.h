#pragma once
// Small text checks shared by the daemon's file readers.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vq::helper {

// Optional "+", then only ASCII digits, value at most 65535.
std::optional<uint16_t> parse_u16_text(std::string_view text);

}  // namespace vq::helper
