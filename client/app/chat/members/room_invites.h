#pragma once
// RoomInvites: a store's invitations, made here (a six-digit code and a token) or by the
// coordination server (an eight-digit code the host also keeps), registered, listed and
// revoked; on a client device each goes to the account's host. The list and its file
// ("room_invites.json") only grow.
#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/members/invite_record.h"
#include "chat/members/invites.h"

namespace vq::app {

struct InviteHooks {
    std::function<bool()> isClient;
    // The device that holds the rooms, and the signed-in account (none while unknown).
    std::function<std::optional<qint64>()> hostVid;
    std::function<std::optional<qint64>()> accountId;
    std::function<qint64()> now;  // seconds
    // A call to the followed host (throws HostCallError).
    std::function<QCoro::Task<Json>(QString method, QString path, std::optional<Json> body)> call;
    std::function<void(QByteArray)> save;  // the list's file, written whole
    std::function<void()> changed;
    std::function<void(const QString&)> log;
    std::function<void(const QString&)> logFailure;  // at most once a minute per text
};

class RoomInvites {
  public:
    explicit RoomInvites(InviteHooks hooks) : hooks_(std::move(hooks)) {}

    // The coordination server's side of the codes (nullptr: none).
    void setCoordinator(InviteCoordinator* coord) { coord_ = coord; }
    InviteCoordinator* coordinator() const { return coord_; }
    const InviteList& list() const { return list_; }
    void load(const QByteArray& bytes) { list_.load(bytes); }
    void clear() { list_.clear(); }

    RoomInvite registerLocal(RoomInvite invite);
    RoomInvite createLocal(const QString& roomId);
    bool revokeLocal(const QString& roomId, const QString& code);
    QList<RoomInvite> activeLocal(const QString& roomId) const;
    std::optional<RoomInvite> findActive(const QString& key) const;
    QString link(const RoomInvite& invite) const;

    QCoro::Task<RoomInvite> create(QString roomId);
    QCoro::Task<> revoke(QString roomId, QString code);
    QCoro::Task<QList<RoomInvite>> fetch(QString roomId);

  private:
    void save() { hooks_.save(list_.toBytes()); }

    InviteHooks hooks_;
    InviteList list_;
    InviteCoordinator* coord_ = nullptr;
};

}  // namespace vq::app
