#pragma once
// The room host's AI requests: stopping and redoing a turn, the thread's model, a turn
// run for the room's host ("/dispatch"), the account's engine lent ("/compute"), rule
// approvals and their audit, and what the room's other devices send back to its host.
#include <QList>
#include <QStringList>

#include "chat/ai_records.h"
#include "chat/room_api/threads.h"

namespace vq::app::room_api {

// POST /stop: ends the thread's turn (and a dispatched one).
struct StopTurn {
    VQ_ROOM_ROUTE(StopTurn, "POST", "/stop", true, false);
    QString id;
};

// POST /regen: the held answer made again.
struct RegenTurn {
    VQ_ROOM_ROUTE(RegenTurn, "POST", "/regen", true, false);
    QString id;
};

// POST /thread/model (its body is read by the route itself, after the owner check; a
// blank body is an empty one, members of the wrong type count as absent).
struct SetThreadModel {
    VQ_ROOM_ROUTE(SetThreadModel, "POST", "/thread/model", true, false);
    QString id;
    QString op = QStringLiteral("set");  // set, up, down, switch, task
    std::optional<QString> model;
    std::optional<QString> why;
};

// POST /compute: a tool-less answer streamed back as lines of JSON (StreamLine).
struct Compute {
    VQ_ROOM_ROUTE(Compute, "POST", "/compute", false, true);
    QString prompt;
    std::optional<QString> key;  // a guest's engine key
    bool warm = false;
    // The prompt carries another account's text ("other_account"): the host answers it as
    // that account's, without tools in a folder of its own, whoever calls.
    bool otherAccount = false;
};

// POST /dispatch: a room's turn run on the device that holds its folder, streamed back as
// lines of JSON (StreamLine; the route reads its body itself, with room for a whole
// room's prompt).
struct Dispatch {
    VQ_ROOM_ROUTE(Dispatch, "POST", "/dispatch", false, false);
    QString prompt;
    QString folder;
    QString thread;
    QString kind;
    QString qid;
    // Who may ask for the room's turns, as its host knows it (none when not sent).
    std::optional<qint64> roomHost;
    std::optional<QList<qint64>> roomBots;
};

// POST /approve: a rule approval answered, in the room the "id" query names (or the
// body's "room": a request may name it either way, and both must then agree).
struct Approve {
    VQ_ROOM_ROUTE(Approve, "POST", "/approve", false, true);
    std::optional<QString> room;
    std::optional<QString> bodyRoom;  // the body's "room"
    QString approval;                 // the body's "id"
    bool ok = false;
};

// GET /audit: the newest `count` rule events (1..1000; 200 when "n" is no integer).
struct Audit {
    VQ_ROOM_ROUTE(Audit, "GET", "/audit", false, false);
    int count = 200;
};
// The count of an "n" query item.
int auditCountOf(const std::optional<QString>& n);
// Its answer: the events, oldest first, each as its record's JSON.
struct AuditReply {
    VQ_ROOM_REPLY(AuditReply);
    QList<Json> events;
};

// POST /airesponse: a member's answer to the room's AI query or order. Members missing
// or of another type take their defaults; a vid outside 32 bits is 0.
struct AiResponse {
    VQ_ROOM_ROUTE(AiResponse, "POST", "/airesponse", true, true);
    QString id;
    QString qid;
    QString email;
    qint64 vid = 0;
    QString text;
    bool declined = false;
    QString kind = QStringLiteral("ai_query");
    bool final = true;
};

// POST /botreply: a live beat when `beat` ("live" sent), else a finished member turn.
struct BotReply {
    VQ_ROOM_ROUTE(BotReply, "POST", "/botreply", true, true);
    QString id;
    bool beat = false;
    QString cid, email, dev, job, jobLabel, order, text;
    qint64 vid = 0;
    qint64 lvid = 0;
    bool live = true;
    QList<AiAction> actions;
    // Read side only: why each action that did not read was left out, for the route's log.
    QStringList malformedActions;
};

}  // namespace vq::app::room_api
