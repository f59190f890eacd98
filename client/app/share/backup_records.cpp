#include "share/backup_records.h"

#include <algorithm>

#include "util/json_fields.h"
#include "util/u8.h"

namespace vq::app {

namespace {

namespace answer = vq::helper::answer;

template <class T>
T orThrow(vq::Result<T> r) {
    if (!r) throw vq::app::json::FieldError(r.error().text);
    return std::move(*r);
}

// The channel's texts are UTF-8.
QStringList textsOf(const std::vector<std::string>& texts) {
    QStringList out;
    out.reserve(qsizetype(texts.size()));
    for (const std::string& t : texts) out.append(u8(t));
    return out;
}

std::vector<std::string> channelTextsOf(const QStringList& texts) {
    std::vector<std::string> out(size_t(texts.size()));
    std::transform(texts.begin(), texts.end(), out.begin(),
                   [](const QString& t) { return t.toStdString(); });
    return out;
}

}  // namespace

BackupConfig BackupConfig::fromSchema(const vq::backup::BackupConfig& c) {
    BackupConfig b;
    b.enabled = c.enabled;
    b.targetHost = u8(c.target_host);
    b.targetShare = u8(c.target_share);
    b.targetLabel = u8(c.target_label);
    b.myDevice = u8(c.my_device);
    for (const auto& r : c.roots)
        b.roots.append({u8(r.id), u8(r.name), u8(r.path), textsOf(r.excludes)});
    return b;
}

vq::backup::BackupConfig BackupConfig::toSchema() const {
    vq::backup::BackupConfig c;
    c.enabled = enabled;
    c.target_host = targetHost.toStdString();
    c.target_share = targetShare.toStdString();
    c.target_label = targetLabel.toStdString();
    c.my_device = myDevice.toStdString();
    for (const auto& r : roots)
        c.roots.push_back({r.id.toStdString(), r.name.toStdString(), r.path.toStdString(),
                           channelTextsOf(r.excludes)});
    return c;
}

BackupConfig BackupConfig::fromJson(const nlohmann::ordered_json& j) {
    return fromSchema(orThrow(answer::read_backup_config(j)));
}

nlohmann::ordered_json BackupConfig::toJson() const {
    return toSchema().to_json();
}

BackupStatus BackupStatus::fromSchema(const answer::BackupStatus& a) {
    BackupStatus s;
    s.phase = u8(a.phase);
    s.watching = a.watching;
    s.roots = a.roots;
    s.indexed = a.indexed;
    s.pending = a.pending;
    s.lastError = u8(a.last_error);
    for (const auto& r : a.root_states)
        s.rootStates.append({u8(r.id), u8(r.name), u8(r.state), u8(r.detail)});
    s.config = BackupConfig::fromSchema(a.config);
    return s;
}

BackupStatus BackupStatus::fromJson(const nlohmann::ordered_json& j) {
    return fromSchema(orThrow(answer::read_backup_status(j)));
}

std::optional<BackupRootState> BackupStatus::stateFor(const BackupRoot& root) const {
    for (const auto& s : rootStates) {
        if (!s.id.isEmpty() ? s.id == root.id : s.name == root.name) return s;
    }
    return std::nullopt;
}

}  // namespace vq::app
