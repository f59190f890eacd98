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
#include "chat/room_api/members.h"

namespace vq::app {

struct Answer;
struct RouteContext;

inline constexpr const char* kInvalidInvite = "invalid or expired invite";

QCoro::Task<Answer> routeRoomInvite(RouteContext& c, room_api::CreateInvite r);
QCoro::Task<Answer> routeRoomInviteRegister(RouteContext& c, room_api::RegisterInvite r);
QCoro::Task<Answer> routeRoomInvites(RouteContext& c, room_api::ListInvites r);
QCoro::Task<Answer> routeRoomInviteRevoke(RouteContext& c, room_api::RevokeInvite r);
QCoro::Task<Answer> routeJoin(RouteContext& c);

}  // namespace vq::app
