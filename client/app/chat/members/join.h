#pragma once
// RoomJoin: joining a room from its invitation on the joining device (the code or link
// redeemed, the room's host found, the binding made, "/join" at the host, the room
// fetched and this device's bot attached), and the host's side of joins (callers that
// keep failing, the device list fetched again for a grant not seen yet).
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/members/attempt_limit.h"
#include "chat/members/join_hooks.h"

class QObject;

namespace vq::app {

class AppTime;
class GuestRooms;
class HostMirror;
class RoomInvites;
class RoomStore;
namespace room_api {
struct HostRequest;
}

class RoomJoin {
  public:
    RoomJoin(RoomStore& store, GuestRooms& guests, HostMirror& mirror, RoomInvites& invites,
             AppTime& time, QObject* context, JoinHooks hooks);

    // Joins the room behind a code, token or link; the title. Throws JoinError.
    QCoro::Task<QString> redeem(QString text, JoinStepFn onStep = {});
    // The warning of a join whose "/join" never got through (once).
    std::optional<QString> takeMemberWarning();

    // The host's side: the callers that failed to join this store's rooms, and the
    // device list fetched again, at most once per kJoinRefreshGapMs; whether it was.
    AttemptLimit& attempts() { return attempts_; }
    static constexpr qint64 kJoinRefreshGapMs = 2000;
    QCoro::Task<bool> refreshDevices();

  private:
    QCoro::Task<QString> redeemAtHost(QString key, QString email, qint64 account,
                                      JoinStepFn onStep);
    QCoro::Task<QString> redeemed(RoomRedeem r, QString email, JoinStepFn onStep);
    QCoro::Task<QString> onThisDevice(RoomRedeem r, QString email, qint64 account,
                                      JoinStepFn onStep);
    QCoro::Task<QString> atOwnHost(RoomRedeem r, QString email, qint64 account, JoinStepFn onStep);
    QCoro::Task<QString> atOtherAccount(RoomRedeem r, QString email, qint64 account,
                                        JoinStepFn onStep);
    QCoro::Task<> syncPeersBriefly();
    QCoro::Task<coordinator::RemoteDevice> findHost(RoomRedeem r, qint64 account,
                                                    JoinStepFn onStep);
    QCoro::Task<std::optional<QString>> joinWithRetries(RoomRedeem r, QString dial,
                                                        room_api::HostRequest join,
                                                        JoinStepFn onStep);
    QCoro::Task<> tail(RoomRedeem r, QString dial, JoinStepFn onStep);
    AppLang language() const;

    RoomStore& store_;
    GuestRooms& guests_;
    HostMirror& mirror_;
    RoomInvites& invites_;
    AppTime& time_;
    QObject* context_;
    JoinHooks hooks_;
    std::optional<QString> memberWarning_;
    AttemptLimit attempts_{kJoinTries, kJoinWindowMs};
    std::optional<qint64> refreshAtMs_;
};

}  // namespace vq::app
