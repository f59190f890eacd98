#pragma once
// The room host's routes for members and bots: "/bot" (a device attached to a room as
// its bot, or detached), "/room/member/remove" and "/roombind" (a host of this account
// telling this device that it serves a room). Who the caller is comes from the
// connection alone (its overlay address), never from the body.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "room_host/room_routes.h"

namespace vq::app {

// The room's system note that `actor` added or removed the bot `label` (nothing for a
// thread that is no room).
QCoro::Task<> noteBotChange(ChatService& service, QString roomId, QString actor, QString label,
                            bool added);

QCoro::Task<Answer> routeBot(RouteContext& c, room_api::BotChange b);
QCoro::Task<Answer> routeMemberRemove(RouteContext& c);
QCoro::Task<Answer> routeRoomBind(RouteContext& c);

}  // namespace vq::app
