#include "vq/schema/backup_config.h"

namespace vq::backup {

using json::field;
using json::Field;
using json::Json;

namespace {

Result<RootConfig> read_root(const Json& v) {
    return json::read_struct<RootConfig>(v, {"RootConfig"}, {}, [](RootConfig& r) {
        return std::vector<Field>{field("id", true, r.id, json::read_string),
                                  field("name", true, r.name, json::read_string),
                                  field("path", true, r.path, json::read_string),
                                  field("excludes", false, r.excludes, json::read_string_list)};
    });
}

Result<std::vector<RootConfig>> read_roots(const Json& v) {
    return json::read_list<RootConfig>(v, read_root);
}

}  // namespace

Result<BackupConfig> BackupConfig::from_json(const Json& value) {
    return json::read_struct<BackupConfig>(value, {"BackupConfig"}, {}, [](BackupConfig& c) {
        return std::vector<Field>{field("enabled", false, c.enabled, json::read_bool),
                                  field("target_host", false, c.target_host, json::read_string),
                                  field("target_share", false, c.target_share, json::read_string),
                                  field("target_label", false, c.target_label, json::read_string),
                                  field("my_device", false, c.my_device, json::read_string),
                                  field("roots", false, c.roots, read_roots)};
    });
}

Result<BackupConfig> BackupConfig::parse(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return from_json(*value);
}

Json BackupConfig::to_json() const {
    Json j = Json::object();
    j["enabled"] = enabled;
    j["target_host"] = target_host;
    j["target_share"] = target_share;
    j["target_label"] = target_label;
    j["my_device"] = my_device;
    Json list = Json::array();
    for (const auto& r : roots) {
        Json o = Json::object();
        o["id"] = r.id;
        o["name"] = r.name;
        o["path"] = r.path;
        o["excludes"] = r.excludes;
        list.push_back(std::move(o));
    }
    j["roots"] = std::move(list);
    return j;
}

std::string BackupConfig::to_file_text() const {
    return to_json().dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
}

}  // namespace vq::backup
