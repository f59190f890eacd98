#include "room_host/guest_allowance.h"

#include <algorithm>

#include "chat/chat_service.h"
#include "chat/room_api/threads.h"

namespace vq::app {

Answer textTooLarge() {
    return Answer::json(
        Json{{"error", "message too large: a message of another account keeps at most " +
                           std::to_string(room_api::kOtherAccountMessageMax / 1024) +
                           " KiB here; send longer text as a file"}},
        413);
}

Answer textAllowanceUsed() {
    return Answer::json(Json{{"error",
                              "this account's allowance on this host is used for now (what it "
                              "kept here within the last hour); nothing was stored, try again "
                              "later"}},
                        429);
}

qint64 storedTextBytes(const QString& text) {
    return qint64(
        Json(text.toStdString()).dump(-1, ' ', false, Json::error_handler_t::replace).size());
}

qsizetype messagesIn(const ChatService& service, const QString& id) {
    const ThreadPtr t = service.findThread(id);
    return t ? t->messages.size() : 0;
}

qint64 allowanceKeyOf(const ChatService& service, std::optional<qint64> vid) {
    if (const auto account = service.guestAccountForVid(vid); account && *account > 0)
        return AttachGate::accountKey(*account);
    return vid.value_or(0);
}

TextAdmission TextAdmission::of(RouteContext& c, qint64 bytes) {
    return admit(c, bytes, true);
}

TextAdmission TextAdmission::ofRecord(RouteContext& c, qint64 bytes) {
    return admit(c, bytes, false);
}

TextAdmission TextAdmission::admit(RouteContext& c, qint64 bytes, bool oneMessage) {
    TextAdmission a;
    if (c.service.aiCallerIsMirror(c.vid)) return a;
    a.bytes_ = std::max<qint64>(bytes, 0);
    a.key_ = allowanceKeyOf(c.service, c.vid);
    const QString who = QStringLiteral("vid ") + QString::number(c.vid.value_or(0));
    if (oneMessage && a.bytes_ > room_api::kOtherAccountMessageMax) {
        c.service.log(QStringLiteral("allowance: ") + QString::number(a.bytes_) +
                      QStringLiteral("B of text from ") + who + QStringLiteral(" refused: over ") +
                      QString::number(room_api::kOtherAccountMessageMax) +
                      QStringLiteral("B (room ") + c.id + u')');
        a.refusal_ = textTooLarge();
        return a;
    }
    // Without a gate there is no allowance to count against: nothing is taken.
    a.gate_ = c.request.gate;
    if (!a.gate_ || a.gate_->textOverAllowance(a.key_, a.bytes_)) {
        c.service.log(QStringLiteral("allowance: ") + QString::number(a.bytes_) +
                      QStringLiteral("B of text from ") + who +
                      QStringLiteral(" refused: its allowance is used (room ") + c.id + u')');
        a.refusal_ = textAllowanceUsed();
        return a;
    }
    // Held from the check on: a second post of the account while this one is stored
    // counts it already.
    a.held_ = a.gate_->reserve(a.key_, a.bytes_, GuestKeep::text);
    return a;
}

void TextAdmission::kept(qint64 stored) {
    if (!gate_ || refusal_) return;
    held_ = AttachGate::Reservation();
    gate_->noteLanded(key_, std::max(bytes_, stored), GuestKeep::text);
    gate_.clear();
}

}  // namespace vq::app
