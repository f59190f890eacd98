#pragma once
// What another account keeps on this host counts against one allowance per account: the
// upload gate's hour (AttachGate), shared by its uploads, its messages and its devices'
// AI answers. Text is checked here before anything of it is stored:
//
//   the account's own devices ─▶ never counted
//   another account ─▶ a message longer than a chat message ─▶ 413, nothing stored
//                   ─▶ over its allowance (the hour's, or text's part of it) ─▶ 429
//                   ─▶ held (reserved) while it is stored ─▶ counted once it is
//
// A whole thread record (what "/new", "/restore" and "/import" keep in the account's
// member store) is text too, bounded by the request's body rather than a message's size.
// So is what a turn the account asked for keeps (its answer, counted whole however it
// was cut), and an order its device sends on the room channel, which is kept as its
// message.
//
// Another account's requests never make the log grow with their number: a refusal (and
// anything else said per request) is logged once a minute per caller and reason, the
// first of the minute with its details, the others counted on the next.
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/room_api/threads.h"
#include "chat/talk_orders.h"
#include "room_host/attach_gate.h"
#include "room_host/room_routes.h"

namespace vq::app {

class ChatService;

// Who a caller of another account counts as in the log, as the connection refusals
// name it: "account N" (its devices together), else "device V".
QString callerOf(const ChatService& service, std::optional<qint64> vid);

// "room host: refused <caller>: <reason>", once a minute per caller and reason, in the
// log of this device's own store; `detail` (a room, a size) is said for the first of
// the minute only.
void logRefusal(ChatService& service, std::optional<qint64> vid, const QString& reason,
                const QString& detail = {});
void logRefusal(const RouteContext& c, const QString& reason, const QString& detail = {});
// What else a request makes this host say each time (`line`): another account's as
// "room host: <caller>: <line>", once a minute per caller and `what`; the account's own
// devices' as they come.
void logForCaller(const RouteContext& c, const QString& what, const QString& line);
void logForCaller(ChatService& service, std::optional<qint64> vid, const QString& what,
                  const QString& line);

// Whose allowance a caller counts against: its account (all its devices together), else
// its device. Accounts are kept apart from device numbers above 2^40.
qint64 allowanceKeyOf(const ChatService& service, std::optional<qint64> vid);

// How many messages a thread of the store holds (0 when there is none): a request that
// added any kept what it was admitted for.
qsizetype messagesIn(const ChatService& service, const QString& id);

// The refusals of another account's text: longer than one of its messages may be (413),
// over its allowance (429).
Answer textTooLarge();
Answer textAllowanceUsed();

using room_api::storedTextBytes;

// Text another account asks this host to keep, from its admission to its count.
class TextAdmission {
  public:
    // For `bytes` of text from the request's caller: nothing to check for the account's
    // own devices; for another account's the refusal, or the bytes held.
    static TextAdmission of(RouteContext& c, qint64 bytes);
    // The same for a thread's whole record, which no message's cap bounds.
    static TextAdmission ofRecord(RouteContext& c, qint64 bytes);
    // An order of another account's device `vid` on the room channel, to be kept as its
    // message in room `room`; `service` is this device's own store.
    static TextAdmission ofOrder(ChatService& service, AttachGate* gate, qint64 vid,
                                 const QString& room, qint64 bytes);

    const std::optional<Answer>& refusal() const { return refusal_; }
    // The text was stored: it counts against the allowance from now on, as much as was
    // admitted or, when the store took more (`stored`), that.
    void kept(qint64 stored = 0);

  private:
    struct Caller {
        ChatService& service;  // the store that keeps the text
        ChatService& main;     // this device's own, whose log says refusals
        AttachGate* gate;
        std::optional<qint64> vid;
        QString room;
    };
    static TextAdmission admit(const Caller& c, qint64 bytes, bool oneMessage);

    std::optional<Answer> refusal_;
    QPointer<AttachGate> gate_;
    qint64 key_ = 0;
    qint64 bytes_ = 0;
    AttachGate::Reservation held_;
};

// What became of an order another account's device sent on the room channel, which
// ChatService::planTalkOrder said runs as its member's turn: refused (`allowanceUsed`)
// with nothing stored, or run.
struct MemberOrder {
    TalkOrderRefusal refusal = TalkOrderRefusal::none;
    TalkOrderOutcome outcome;
};

// Runs such an order (ChatService::runTalkOrder) within the account's allowance: its
// text is judged as its posts are, and counted with what its turn kept once it was
// stored. `service` is this device's own store.
QCoro::Task<MemberOrder> runMemberOrder(ChatService& service, AttachGate* gate, TalkOrderPlan plan,
                                        QString job, QString text, qint64 vid);

}  // namespace vq::app
