#pragma once
// The shares that back chat rooms, by share name: which room, host and device each
// belongs to, which accounts are members and which room share is its parent. The chat
// room service fills it; the folder-access message carries it to the core library.
#include <QList>
#include <QPair>
#include <QString>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

namespace vq::app {

struct RoomShareInfo {
    QString room;
    QString host;
    QString device;
    std::set<qint64> accounts;
    QString parent;

    bool operator==(const RoomShareInfo&) const = default;
    nlohmann::ordered_json toPayload(const QString& share) const;
};

class RoomShareRegistry {
  public:
    // Stores the entry; the revision rises only when it differs from the stored one.
    // An empty share name is ignored. Entries are never removed.
    void set(const QString& share, const RoomShareInfo& info);
    qint64 revision() const { return revision_; }
    // The entry stored under a share name, or none.
    std::optional<RoomShareInfo> get(const QString& share) const;
    // One {"share", "room", "host", "device", "accounts", "parent"} per entry, in
    // insertion order.
    nlohmann::ordered_json payload() const;

  private:
    qint64 revision_ = 0;
    QList<QPair<QString, RoomShareInfo>> entries_;
};

}  // namespace vq::app
