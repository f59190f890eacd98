#include "vq/common/utf8.h"

#include <cstdint>

namespace vq::utf8 {

std::optional<CodePoint> decode(std::string_view s, size_t at) {
    if (at >= s.size()) return std::nullopt;
    auto byte = [&](size_t k) { return static_cast<uint8_t>(s[at + k]); };
    uint8_t c = byte(0);
    if (c < 0x80) return CodePoint{c, 1};
    size_t n;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + n > s.size()) return std::nullopt;
    char32_t cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return CodePoint{cp, n};
}

bool is_valid(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        auto cp = decode(text, i);
        if (!cp) return false;
        i += cp->len;
    }
    return true;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        auto cp = decode(text, start);
        if (!cp || !is_white_space(cp->value)) break;
        start += cp->len;
    }
    // The end: just past the last code point (or malformed byte) that is not white space.
    size_t end = start;
    for (size_t i = start; i < text.size();) {
        auto cp = decode(text, i);
        i += cp ? cp->len : 1;
        if (!cp || !is_white_space(cp->value)) end = i;
    }
    return text.substr(start, end - start);
}

std::string make_valid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (auto cp = decode(text, i)) {
            out.append(text.substr(i, cp->len));
            i += cp->len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace vq::utf8
