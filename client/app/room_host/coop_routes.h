#pragma once
// The room host's routes for AI work between devices: answers to the room's AI queries
// and orders ("/airesponse"), live beats and finished member turns ("/botreply"). The
// sender is what the connection proves, never what the body claims: a body's "email"
// must be one the caller proves and a "vid" the caller's own or a room bot of a proven
// owner.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/ai_records.h"
#include "chat/chat_records.h"
#include "room_host/room_routes.h"

namespace vq::app {

// What the caller of a request proves: its device's vid and the e-mails it may speak for.
struct SenderProof {
    qint64 callerVid = 0;
    QStringList emails;  // trimmed, lower-cased
};
// The proof of the request's caller for a room of `service`: this device (loopback) and
// the account's own devices prove the account's e-mail (and a device record's owner);
// another account's device proves the member it speaks for in that room.
SenderProof proveSender(ChatService& service, std::optional<qint64> vid, const QString& roomId);
// None when the body's e-mail and vid are the caller's to use, else `refusal`. The host
// account's e-mail owns the bots that name no owner.
std::optional<QString> checkAiSender(const SenderProof& proof, const QString& email, qint64 vid,
                                     const QList<RoomBot>& bots, const QString& hostEmail,
                                     const QString& refusal);

QCoro::Task<Answer> routeAiResponse(RouteContext& c, room_api::AiResponse b);
QCoro::Task<Answer> routeBotReply(RouteContext& c, room_api::BotReply b);

}  // namespace vq::app
