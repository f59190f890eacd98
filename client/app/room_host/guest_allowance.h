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
#include <QPointer>
#include <QString>

#include <optional>

#include "room_host/attach_gate.h"
#include "room_host/room_routes.h"

namespace vq::app {

class ChatService;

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

// What a text takes in a stored record (as a JSON text: an escaped character takes its
// escape's room).
qint64 storedTextBytes(const QString& text);

// Text another account asks this host to keep, from its admission to its count.
class TextAdmission {
  public:
    // For `bytes` of text from the request's caller: nothing to check for the account's
    // own devices; for another account's the refusal, or the bytes held.
    static TextAdmission of(RouteContext& c, qint64 bytes);
    // The same for a thread's whole record, which no message's cap bounds.
    static TextAdmission ofRecord(RouteContext& c, qint64 bytes);

    const std::optional<Answer>& refusal() const { return refusal_; }
    // The text was stored: it counts against the allowance from now on, as much as was
    // admitted or, when the store took more (`stored`), that.
    void kept(qint64 stored = 0);

  private:
    static TextAdmission admit(RouteContext& c, qint64 bytes, bool oneMessage);

    std::optional<Answer> refusal_;
    QPointer<AttachGate> gate_;
    qint64 key_ = 0;
    qint64 bytes_ = 0;
    AttachGate::Reservation held_;
};

}  // namespace vq::app
