#pragma once
// MirrorReplicas: what a client keeps of its host and what it does with the threads it
// held before (host_replicas.cpp has the rules): the last whole copy of every thread
// the host sent, shown while the host cannot be reached; this device's own file of a
// room the host also serves, set aside; its plain chats sent to the host once.
#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

#include "chat/mirror/mirror_hooks.h"
#include "chat/room_store.h"

namespace vq::app {

class AppTime;

class MirrorReplicas {
  public:
    MirrorReplicas(RoomStore& store, AppTime& time, const MirrorHooks& hooks)
        : store_(store), time_(time), hooks_(hooks) {}

    struct Mark {
        qint64 count = 0;
        qint64 seq = 0;
    };
    // An older or equal seq is not written, a newer one with fewer messages is refused.
    // The copy is written out off the event loop; nobody changes it meanwhile.
    QCoro::Task<> save(std::shared_ptr<const Json> json);
    QCoro::Task<> save(Json json);
    std::optional<Json> read(const QString& id) const;
    // Fills an empty thread from its replica; whether it did.
    QCoro::Task<bool> seed(QString id);
    std::optional<Mark> markOf(const QString& id) const;
    void loadIndex();
    void isolateForkedRooms();
    // Whether the room was set aside (and is no longer marked).
    bool takeIsolated(const QString& id) { return isolated_.remove(id); }
    bool isIsolated(const QString& id) const { return isolated_.contains(id); }
    QCoro::Task<> migrateLocalThreads();
    const std::optional<QString>& migrationNotice() const { return migrationNotice_; }
    void clearMigrationNotice();
    void clear();

  private:
    QString dir() const;
    QString migratedDir() const;

    RoomStore& store_;
    AppTime& time_;
    const MirrorHooks& hooks_;
    QHash<QString, Mark> index_;
    QSet<QString> isolated_;
    bool migrating_ = false;
    std::optional<QString> migrationNotice_;
};

}  // namespace vq::app
