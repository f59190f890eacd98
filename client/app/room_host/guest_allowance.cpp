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

qsizetype messagesIn(const ChatService& service, const QString& id) {
    const ThreadPtr t = service.findThread(id);
    return t ? t->messages.size() : 0;
}

qint64 allowanceKeyOf(const ChatService& service, std::optional<qint64> vid) {
    if (const auto account = service.guestAccountForVid(vid); account && *account > 0)
        return AttachGate::accountKey(*account);
    return vid.value_or(0);
}

QString callerOf(const ChatService& service, std::optional<qint64> vid) {
    if (const auto account = service.guestAccountForVid(vid); account && *account > 0)
        return QStringLiteral("account ") + QString::number(*account);
    return QStringLiteral("device ") + QString::number(vid.value_or(0));
}

namespace {

// One line a minute of what `head` says, whatever the details of each.
void throttled(ChatService& service, const QString& head, const QString& detail) {
    service.logThrottled(head,
                         detail.isEmpty() ? head : head + QStringLiteral(" (") + detail + u')');
}

ChatService& mainOf(const RouteContext& c) {
    return c.main ? *c.main : c.service;
}

}  // namespace

void logRefusal(ChatService& service, std::optional<qint64> vid, const QString& reason,
                const QString& detail) {
    throttled(service,
              QStringLiteral("room host: refused ") + callerOf(service, vid) +
                  QStringLiteral(": ") + reason,
              detail);
}

void logRefusal(const RouteContext& c, const QString& reason, const QString& detail) {
    logRefusal(mainOf(c), c.vid, reason, detail);
}

void logForCaller(ChatService& service, std::optional<qint64> vid, const QString& what,
                  const QString& line) {
    if (service.aiCallerIsMirror(vid)) {
        service.log(line);
        return;
    }
    const QString caller = QStringLiteral("room host: ") + callerOf(service, vid);
    service.logThrottled(caller + QStringLiteral(": ") + what,
                         caller + QStringLiteral(": ") + line);
}

void logForCaller(const RouteContext& c, const QString& what, const QString& line) {
    logForCaller(mainOf(c), c.vid, what, line);
}

TextAdmission TextAdmission::of(RouteContext& c, qint64 bytes) {
    return admit(Caller{c.service, mainOf(c), c.request.gate, c.vid, c.id}, bytes, true);
}

TextAdmission TextAdmission::ofRecord(RouteContext& c, qint64 bytes) {
    return admit(Caller{c.service, mainOf(c), c.request.gate, c.vid, c.id}, bytes, false);
}

TextAdmission TextAdmission::ofOrder(ChatService& service, AttachGate* gate, qint64 vid,
                                     const QString& room, qint64 bytes) {
    return admit(Caller{service, service, gate, vid, room}, bytes, true);
}

TextAdmission TextAdmission::admit(const Caller& c, qint64 bytes, bool oneMessage) {
    TextAdmission a;
    if (c.main.aiCallerIsMirror(c.vid)) return a;
    a.bytes_ = std::max<qint64>(bytes, 0);
    a.key_ = allowanceKeyOf(c.service, c.vid);
    const QString detail = QString::number(a.bytes_) + QStringLiteral("B, room ") + c.room;
    if (oneMessage && a.bytes_ > room_api::kOtherAccountMessageMax) {
        logRefusal(c.main, c.vid,
                   QStringLiteral("text over the ") +
                       QString::number(room_api::kOtherAccountMessageMax) +
                       QStringLiteral("B of one message"),
                   detail);
        a.refusal_ = textTooLarge();
        return a;
    }
    // Without a gate there is no allowance to count against: nothing is taken.
    a.gate_ = c.gate;
    if (!a.gate_ || a.gate_->textOverAllowance(a.key_, a.bytes_)) {
        logRefusal(c.main, c.vid, QStringLiteral("its allowance is used"), detail);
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

QCoro::Task<MemberOrder> runMemberOrder(ChatService& service, AttachGate* gate, TalkOrderPlan plan,
                                        QString job, QString text, qint64 vid) {
    MemberOrder out;
    room_api::PostMessage asKept;
    asKept.text = text;
    asKept.clientMsgId = QStringLiteral("talk-") + job;
    TextAdmission admitted =
        TextAdmission::ofOrder(service, gate, vid, plan.roomId, asKept.keptBytes());
    if (admitted.refusal()) {
        out.refusal = TalkOrderRefusal::allowanceUsed;
        co_return out;
    }
    // The store stays while the order runs (a member's store is held by the plan).
    const std::shared_ptr<ChatService> held = plan.held;
    ChatService* store = plan.store;
    const QString id = plan.roomId;
    const qsizetype before = store ? messagesIn(*store, id) : 0;
    auto answered = std::make_shared<qint64>(0);
    auto running = service.runTalkOrder(std::move(plan), job, text, vid,
                                        [answered](qint64 bytes) { *answered += bytes; });
    out.outcome = co_await std::move(running);
    // A busy room took nothing; otherwise the order's message and what its turn kept.
    if (store && messagesIn(*store, id) > before) admitted.kept(asKept.keptBytes() + *answered);
    co_return out;
}

}  // namespace vq::app
