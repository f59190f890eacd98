#include "share/room_share_registry.h"

#include "util/json_fields.h"

namespace vq::app {

namespace jf = vq::app::json;

nlohmann::ordered_json RoomShareInfo::toPayload(const QString& share) const {
    nlohmann::ordered_json j;
    j["share"] = jf::toStd(share);
    j["room"] = jf::toStd(room);
    j["host"] = jf::toStd(host);
    j["device"] = jf::toStd(device);
    j["accounts"] = nlohmann::ordered_json(accounts);
    j["parent"] = jf::toStd(parent);
    return j;
}

std::optional<RoomShareInfo> RoomShareRegistry::get(const QString& share) const {
    for (const auto& [name, info] : entries_)
        if (name == share) return info;
    return std::nullopt;
}

void RoomShareRegistry::set(const QString& share, const RoomShareInfo& info) {
    if (share.isEmpty()) return;
    for (auto& [name, stored] : entries_) {
        if (name != share) continue;
        if (stored == info) return;
        stored = info;
        ++revision_;
        return;
    }
    entries_.append({share, info});
    ++revision_;
}

nlohmann::ordered_json RoomShareRegistry::payload() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& [name, info] : entries_) out.push_back(info.toPayload(name));
    return out;
}

}  // namespace vq::app
