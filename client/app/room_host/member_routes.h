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

struct BotBody {
    qint64 vid = 0;
    QString op = QStringLiteral("add");
    QString ownerEmail;
    QString deviceName;
    QString aiSource = QStringLiteral("mine");
};

struct RoomBindBody {
    QString op = QStringLiteral("add");
    std::optional<qint64> hostVid;
    QString hostName;
    QString title;
    std::optional<qint64> hostAccount;
};

// Both throw std::runtime_error for a body that is not a JSON object, or a key of the
// wrong type. Numbers are truncated; "email" is not read.
BotBody readBotBody(const QByteArray& body);
RoomBindBody readRoomBindBody(const QByteArray& body);

// The room's system note that `actor` added or removed the bot `label` (nothing for a
// thread that is no room).
QCoro::Task<> noteBotChange(ChatService& service, QString roomId, QString actor, QString label,
                            bool added);

QCoro::Task<Answer> routeBot(RouteContext& c);
QCoro::Task<Answer> routeMemberRemove(RouteContext& c);
QCoro::Task<Answer> routeRoomBind(RouteContext& c);

}  // namespace vq::app
