#pragma once
// What the service keeps for its members and bots besides the threads: the heal timer
// and its attempts per guest room, the room binds still to deliver, and the calls into
// the room's invitations.
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "util/app_time.h"

namespace vq::app {

// The invitations of a room as the removal of a member needs them. Unset: the room has
// none (a service without invitations).
struct MemberInviteHooks {
    // The codes of the room's active invitations, in list order.
    std::function<QStringList(const QString& roomId)> activeInviteCodes;
    // Revokes one invitation of the room; throws with the reason on failure.
    std::function<QCoro::Task<>(QString roomId, QString code)> revokeInvite;
};

struct MemberBotState {
    std::unique_ptr<AppTimer> healTimer;
    QHash<QString, qint64> healAttempts;  // guest room id -> unix seconds
    QSet<QString> failedBinds;            // "room#vid"
    MemberInviteHooks invites;
};

}  // namespace vq::app
