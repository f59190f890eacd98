#pragma once
// GuestRooms: the rooms held by another device that this device takes part in. A
// binding per room (the list in "guest_rooms.json"), a shell thread per binding in the
// store, a poll of every bound host each 5 s that backs off from a host that does not
// answer, the rooms' outputs pushed to their hosts, and calls relayed to them.
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

#include "chat/members/guest_hooks.h"
#include "chat/room_store.h"

class QObject;

namespace vq::app {

class AppTime;
class AppTimer;
class RoomOutputPusher;

class GuestRooms {
  public:
    GuestRooms(RoomStore& store, AppTime& time, QObject* context, GuestHooks hooks);
    ~GuestRooms();

    // The bindings in the order they were made. append(), edit() and remove() change
    // them in memory; save() writes the list whole.
    const QList<GuestRoomBinding>& bindings() const { return bindings_; }
    const GuestRoomBinding* binding(const QString& id) const;
    // Whether the room's host is this very device (a room of a guest store it holds).
    bool selfBound(const QString& id) const;
    // Whether a self-bound room has no room behind it any more: the store of the account
    // its binding names holds none under its id (false when unsure).
    QCoro::Task<bool> selfBoundGone(QString id);
    void load();
    QCoro::Task<> save();
    void append(GuestRoomBinding binding) { bindings_.append(std::move(binding)); }
    bool edit(const QString& id, const std::function<void(GuestRoomBinding&)>& change);
    bool remove(const QString& id);
    // Adds or replaces a binding, saves the list and seeds its shell.
    QCoro::Task<> add(GuestRoomBinding binding);
    // A shell thread for each binding without a thread.
    void seedShells();
    // The rooms the coordination server knows and this device forgot, bound again.
    QCoro::Task<> restoreFromServer();

    void ensurePoll();
    bool pollRunning() const { return pollTimer_ != nullptr; }
    // One pass over the rooms that are due; one pass at a time.
    QCoro::Task<> refresh();
    QCoro::Task<> retryNow(QString id);
    // The room's back-off dropped (its binding gone); the poll ends with the last room.
    void forget(const QString& id);
    bool hostDown(const QString& id) const;
    int failureCount(const QString& id) const { return failures_.value(id, 0); }
    // Drops what belonged to the store being left; end(): no poll starts again.
    void clear();
    void end();

    QCoro::Task<> pushOutputs(QString id);
    QCoro::Task<Json> relay(QString id, QString method, QString path, std::optional<Json> body = {},
                            std::optional<qint64> timeoutMs = {});

    void setMetaFetcher(GuestMetaFetcher fetcher) { fetcher_ = std::move(fetcher); }
    void setOutputPusher(RoomOutputPusher* pusher) { pusher_ = pusher; }
    void setBotHooks(GuestBotHooks hooks) { botHooks_ = std::move(hooks); }
    const GuestBotHooks& botHooks() const { return botHooks_; }

  private:
    QCoro::Task<GuestMeta> fetchMeta(GuestRoomBinding binding);
    QCoro::Task<QList<GuestMeta>> fetchAll(QList<GuestRoomBinding> due);
    QCoro::Task<bool> applySummary(QString id, Json summary);
    void attachOwnBotSoon(const QString& id);

    RoomStore& store_;
    AppTime& time_;
    QObject* context_;
    GuestHooks hooks_;
    QList<GuestRoomBinding> bindings_;
    GuestMetaFetcher fetcher_;
    RoomOutputPusher* pusher_ = nullptr;
    GuestBotHooks botHooks_;

    // The poll: its timer, the pass under way, each room's silences and next try (s),
    // the last attach of this device's bot, the pushes under way.
    std::unique_ptr<AppTimer> pollTimer_;
    bool ended_ = false;
    bool polling_ = false;
    QHash<QString, int> failures_;
    QHash<QString, qint64> nextTry_;
    QHash<QString, qint64> lastAttach_;
    QSet<QString> pushing_;
};

}  // namespace vq::app
