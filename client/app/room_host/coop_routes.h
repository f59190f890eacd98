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

// The body of POST /airesponse (keys missing or of another type take their defaults).
struct AiResponseBody {
    QString qid;
    QString email;
    qint64 vid = 0;
    QString text;
    bool declined = false;
    QString kind = QStringLiteral("ai_query");
    bool final = true;
};
// The body of POST /botreply: a live beat when it has "live", else a finished turn.
struct BotReplyBody {
    bool beat = false;
    QString cid, email, dev, job, jobLabel, order, text;
    qint64 vid = 0;
    qint64 lvid = 0;
    bool live = true;
    QList<AiAction> actions;
};
// Both throw std::runtime_error for a body that is not a JSON object (a blank body is an
// empty one).
AiResponseBody readAiResponseBody(const QByteArray& body);
BotReplyBody readBotReplyBody(const QByteArray& body);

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

QCoro::Task<Answer> routeAiResponse(RouteContext& c);
QCoro::Task<Answer> routeBotReply(RouteContext& c);

}  // namespace vq::app
