#include "key_text.h"

#include <algorithm>

namespace vq::helper::ipc {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` (0 when the bytes there are not valid UTF-8).
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    *len = 1;
    if (c < 0x80) return c;
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    char32_t cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    *len = n;
    return cp;
}

// Start of the code point that ends at `end` (exclusive).
size_t start_before(std::string_view s, size_t end) {
    size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len;
        char32_t c = decode_at(s, begin, &len);
        if (!is_white_space(c)) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = start_before(s, end);
        size_t len;
        char32_t c = decode_at(s, start, &len);
        if (start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::optional<Key32> wg_key_from_hex(std::string_view text) {
    std::string_view t = trim_unicode_space(text);
    if (t.size() != 64) return std::nullopt;
    auto key = key32_from_hex(t);
    if (!key) return std::nullopt;
    if (std::all_of(key->begin(), key->end(), [](uint8_t b) { return b == 0; }))
        return std::nullopt;
    return key;
}

wg::RelayAllowlist relay_allowlist_from_hex(const std::vector<std::string>& own,
                                            const std::vector<RelayAllowGrant>& grants) {
    wg::RelayAllowlist list;
    for (const auto& k : own)
        if (auto key = wg_key_from_hex(k)) list.own.insert(*key);
    for (const auto& g : grants) {
        auto device = wg_key_from_hex(g.device_key);
        if (!device) continue;
        auto& peers = list.grants[*device];
        for (const auto& p : g.peer_keys)
            if (auto key = wg_key_from_hex(p)) peers.insert(*key);
    }
    return list;
}

}  // namespace vq::helper::ipc
