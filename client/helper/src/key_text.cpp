#include "key_text.h"

#include <algorithm>

#include "vq/common/utf8.h"

namespace vq::helper::ipc {

std::optional<Key32> wg_key_from_hex(std::string_view text) {
    std::string_view t = vq::utf8::trim(text);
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
