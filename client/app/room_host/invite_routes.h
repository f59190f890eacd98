#pragma once
// The invitation routes of the room host: POST /room/invite, POST /room/invite/register,
// GET /room/invites, POST /room/invite/revoke (the account's own devices) and POST /join
// (any caller that reaches this host). Who joins is decided here from the caller's vid,
// never from the body: an own device joins as the account, another account's device as
// the identity its grant carries. A caller refused kJoinTries times in kJoinWindowMs waits.
#include <QByteArray>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/members/attempt_limit.h"

namespace vq::app {

struct Answer;
struct RouteContext;

// What a "/join" body asks for; it throws UnreadableBody when the body is not a
// JSON object. "email" and "account" are read but never decide who joins.
struct JoinRequest {
    QString roomId;
    QString key;
    QString deviceName;
};
JoinRequest parseJoinBody(const QByteArray& body);

inline constexpr const char* kInvalidInvite = "invalid or expired invite";

QCoro::Task<Answer> routeRoomInvite(RouteContext& c);
QCoro::Task<Answer> routeRoomInviteRegister(RouteContext& c);
QCoro::Task<Answer> routeRoomInvites(RouteContext& c);
QCoro::Task<Answer> routeRoomInviteRevoke(RouteContext& c);
QCoro::Task<Answer> routeJoin(RouteContext& c);

}  // namespace vq::app
