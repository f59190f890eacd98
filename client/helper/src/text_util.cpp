#include "text_util.h"

#include <cstdint>

namespace vq::helper {

namespace {

// Decodes one code point at `i`; nothing when the sequence is malformed.
std::optional<char32_t> decode(std::string_view s, size_t i, size_t& len) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    size_t n;
    char32_t cp;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + n > s.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    len = n;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t len = 0;
        if (!decode(text, i, len)) return false;
        i += len;
    }
    return true;
}

std::string_view trim_unicode(std::string_view text) {
    // Front: skip white-space code points.
    size_t start = 0;
    while (start < text.size()) {
        size_t len = 0;
        auto cp = decode(text, start, len);
        if (!cp || !is_white_space(*cp)) break;
        start += len;
    }
    // Back: find the last non-white-space code point by walking forward.
    size_t end = start;
    for (size_t i = start; i < text.size();) {
        size_t len = 1;
        auto cp = decode(text, i, len);
        if (!cp) len = 1;
        i += len;
        if (!cp || !is_white_space(*cp)) end = i;
    }
    return text.substr(start, end - start);
}

std::optional<uint16_t> parse_u16_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

}  // namespace vq::helper
