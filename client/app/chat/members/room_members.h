#pragma once
// RoomMembers: the members and bots of a store's rooms, the cache of rooms this device's
// bot serves, its bot in rooms it joined as a guest, the heal pass every 60 s (bots under
// a vid this device left, room binds owed to a bot's device), released grants.
#include <QHash>
#include <QSet>

#include <memory>

#include "chat/members/member_hooks.h"
#include "chat/room_store.h"

class QObject;

namespace vq::app {

class AppTime;
class AppTimer;
class CallAbort;
class GuestRooms;
class HostMirror;

class RoomMembers {
  public:
    RoomMembers(RoomStore& store, GuestRooms& guests, HostMirror& mirror, const CallAbort& calls,
                AppTime& time, QObject* context, MemberHooks hooks);
    ~RoomMembers();

    // A member (trimmed e-mail) added, its account kept when not 0; removed with what the
    // membership opened (false: none removed; a client device asks its host).
    QCoro::Task<> add(QString roomId, QString email, qint64 accountId = 0);
    QCoro::Task<bool> remove(QString roomId, QString email);
    QCoro::Task<> addBot(QString roomId, RoomBot bot);
    QCoro::Task<> removeBot(QString roomId, qint64 vid);
    // The bot of a device that joined: one device bot per member, the first to join.
    QCoro::Task<> ensureDeviceBot(QString roomId, QString email, qint64 vid, QString deviceName);
    // This device's own bot in a guest room (attach throws a text for the user), and the
    // folder it works in.
    QCoro::Task<> attachGuestBot(QString roomId);
    QCoro::Task<> detachGuestBot(QString roomId);
    QString guestBotFolder(const QString& roomId) const;
    QCoro::Task<> refreshBotCache();
    // Lets every other member account reach each bot's device; the number of grants.
    QCoro::Task<int> openBotsToMembers(ThreadPtr room);
    // Whether a job dispatched by `callerVid` for the room may run on this device's bot.
    bool dispatchAllowed(const QString& roomId, std::optional<qint64> callerVid,
                         const std::optional<QList<qint64>>& roomBots,
                         std::optional<qint64> roomHost) const;

    // The heal pass, started once per store; a bind from a room's host; the binds owed.
    void ensureHeal();
    bool healRunning() const;
    QCoro::Task<> healStaleBotVids();
    QCoro::Task<> acceptBind(QString roomId, bool add, qint64 hostAccount, QString hostName,
                             qint64 hostVid, QString title);
    const QSet<QString>& failedBinds() const { return failedBinds_; }  // "room#vid"

    // A member's grant released at the server admits nobody while the device list still
    // shows it; the mark ends once the list no longer does.
    void noteReleasedGrant(qint64 account, const QString& roomId);
    bool grantReleased(qint64 account, const QString& roomId, bool stillListed);
    const QSet<QPair<qint64, QString>>& releasedGrants() const { return releasedGrants_; }
    MemberInviteHooks& inviteHooks() { return invites_; }

    // Drops what belonged to the store being left; end(): no heal starts again.
    void clear();
    void end();

  private:
    ThreadPtr findRoom(const QString& id) const;
    QSet<QString> liveBotRooms() const;
    QCoro::Task<> pushBind(ThreadPtr room, qint64 vid, bool add, bool retry = false);
    QCoro::Task<> retryBinds();

    RoomStore& store_;
    GuestRooms& guests_;
    HostMirror& mirror_;
    const CallAbort& calls_;
    AppTime& time_;
    QObject* context_;
    MemberHooks hooks_;
    MemberInviteHooks invites_;
    QSet<QPair<qint64, QString>> releasedGrants_;

    // The heal: its timer, the last attempt per guest room (s), the binds owed.
    std::unique_ptr<AppTimer> healTimer_;
    bool ended_ = false;
    QHash<QString, qint64> healAttempts_;
    QSet<QString> failedBinds_;
};

}  // namespace vq::app
