#pragma once
// What joining a room needs besides the store: the coordination server's invitation
// calls and the device list (InviteCoordinator, wired by the app).
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "chat/members/invite_record.h"
#include "util/device_records.h"

namespace vq::app {

class ChatService;

// The coordination server's answer to a redeemed key: the room's host device (0 when
// unknown), the room and its owner's account (0 when unknown).
struct RoomRedeem {
    qint64 sharedVirtualId = 0;
    QString roomId;
    qint64 ownerAccount = 0;
};
struct IssuedInviteCode {
    QString code;
    qint64 expiresAt = 0;
};

class InviteCoordinator {
  public:
    virtual ~InviteCoordinator() = default;
    // Each answers none when the server gave nothing or could not be asked.
    virtual QCoro::Task<std::optional<IssuedInviteCode>> issueRoomInviteCode(qint64 hostVid,
                                                                             qint64 accountId,
                                                                             QString roomId) = 0;
    virtual QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteCode(QString code,
                                                                        qint64 accountId) = 0;
    virtual QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteToken(qint64 accountId,
                                                                         QString token) = 0;
    virtual QCoro::Task<bool> revokeRoomInviteCode(QString code, qint64 accountId) = 0;
    // The account's device list; a failure is an empty list.
    virtual QCoro::Task<QList<coordinator::RemoteDevice>> fetchDevices(qint64 accountId) = 0;
    // One synchronisation tick of the app state.
    virtual QCoro::Task<> syncPeersNow() = 0;
    // "https://<coordination host>/join/"
    virtual QString joinBase() const = 0;
};

// A join that failed, with the text shown to the user.
struct JoinError : std::runtime_error {
    using std::runtime_error::runtime_error;
    explicit JoinError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// A progress report of a join: the stage, its detail line, whether it ended, and the
// try that failed ("3/15").
struct JoinStep {
    JoinStage stage = JoinStage::code;
    QString detail;
    bool done = false;
    QString retry;
};
using JoinStepFn = std::function<void(const JoinStep&)>;

// The pauses between host searches (after try 1, 2, 3, then every later one) and
// between /join attempts (after attempt 1..4), in ms.
qint64 hostSearchPauseMs(int attempt);
qint64 joinAttemptPauseMs(int attempt);
inline constexpr int kHostSearchTries = 15;
inline constexpr int kJoinAttempts = 5;

}  // namespace vq::app
