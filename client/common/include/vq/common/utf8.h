#pragma once
// UTF-8 as the daemon accepts it, one rule everywhere: no overlong forms, no surrogates,
// nothing past U+10FFFF.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vq::utf8 {

struct CodePoint {
    char32_t value = 0;
    size_t len = 0;  // bytes taken
};

// The code point that starts at byte `at`; nothing for a malformed sequence.
std::optional<CodePoint> decode(std::string_view text, size_t at);

bool is_valid(std::string_view text);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// Without white space at either end. A malformed sequence is not white space, so
// trimming stops at it.
std::string_view trim(std::string_view text);

// Malformed bytes replaced by U+FFFD, one for each byte.
std::string make_valid(std::string_view text);

}  // namespace vq::utf8
