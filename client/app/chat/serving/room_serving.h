#pragma once
// RoomServing: the rooms of this device served to the account's other devices. It runs
// the room host server on the addresses whose callers it can tell apart, makes the
// answers the server sends (a thread's wire form and the thread list, each serialized
// once per revision of the store) and holds the long polls until their thread changes
// or 25 s pass. The threads stay the store's.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/room_store.h"
#include "chat/serving/serving_hooks.h"

class QObject;

namespace vq::app {

class AppTime;
class RoomHostServer;
class WakeUp;

class RoomServing {
  public:
    using ServerStart = std::function<QCoro::Task<std::unique_ptr<RoomHostServer>>(QStringList)>;

    RoomServing(const RoomStore& store, AppTime& time, QObject* context, ServerStart start,
                ServingHooks hooks);
    ~RoomServing();

    // Starts, rebinds or stops the server as this device's addresses stand.
    QCoro::Task<> ensureServer();
    QCoro::Task<> stopServer();
    // At the program's end: the listeners close and drop their connections now.
    void dropServer();
    bool serving() const;
    QStringList servingAddrs() const;

    std::optional<Json> threadJson(const QString& id) const;
    std::optional<Json> threadMetaJson(const QString& id, const QString& email) const;
    Json threadsMetaJson(const QString& email) const;
    std::optional<QByteArray> threadWire(const QString& id) const;
    QByteArray threadsMetaWire(const QString& email) const;
    // Something the answers show changed: they are serialized again when next asked.
    void noteChange() { ++revision_; }

    QCoro::Task<std::optional<QByteArray>> watchThread(QString id, qint64 since);
    int waitingWatchers(const QString& id) const;
    void notifyWatchers(const QString& id);
    void releaseWatchers();  // every held long poll answered now
    QCoro::Task<std::optional<Json>> offlineThreadJson(QString id, qint64 since);
    static std::optional<Json> pickOfflineRecord(const std::optional<Json>& live,
                                                 const std::optional<Json>& replica, qint64 since);

  private:
    QStringList bindAddrs() const;
    QCoro::Task<> startServer(QStringList addrs);
    Json wireJson(const ChatThread& thread) const;

    const RoomStore& store_;
    AppTime& time_;
    QObject* context_;
    ServerStart start_;
    ServingHooks hooks_;

    std::unique_ptr<RoomHostServer> server_;
    QHash<QString, QList<std::shared_ptr<WakeUp>>> watchers_;
    // Serialized answers and the revision they were made at.
    quint64 revision_ = 0;
    mutable QHash<QString, QPair<quint64, QByteArray>> wireCache_;
    mutable QHash<QString, QPair<quint64, QByteArray>> listCache_;
};

}  // namespace vq::app
