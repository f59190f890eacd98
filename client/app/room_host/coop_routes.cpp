// "/airesponse" and "/botreply": what the room's other devices send back to its host.
#include "room_host/coop_routes.h"

#include <stdexcept>

#include "ai/turn/room_host_ai.h"
#include "chat/chat_service.h"
#include "chat/room_api/threads.h"
#include "room_host/guest_allowance.h"
#include "room_host/room_routes.h"

namespace vq::app {

namespace {

QString normSender(const QString& s) {
    return s.trimmed().toLower();
}

Answer coopRefusal(const QString& text) {
    return Answer::json(Json{{"error", text.toStdString()}}, 400);
}

}  // namespace

SenderProof proveSender(ChatService& service, std::optional<qint64> vid, const QString& roomId) {
    SenderProof p;
    const ChatAppCore* core = service.appCore();
    const QString account = core ? normSender(core->email()) : QString();
    auto add = [&p](const QString& e) {
        const QString n = normSender(e);
        if (!n.isEmpty() && !p.emails.contains(n)) p.emails << n;
    };
    if (!vid) {
        // Loopback: this device itself.
        p.callerVid = core ? core->vid().value_or(0) : 0;
        add(account);
        return p;
    }
    p.callerVid = *vid;
    if (service.aiCallerIsMirror(vid)) {
        add(account);
        if (core)
            for (const auto& d : core->devices())
                if (d.virtualId == *vid) add(d.sharedFromEmail);
        return p;
    }
    if (const auto e = service.guestSenderEmail(vid, roomId)) add(*e);
    return p;
}

std::optional<QString> checkAiSender(const SenderProof& proof, const QString& email, qint64 vid,
                                     const QList<RoomBot>& bots, const QString& hostEmail,
                                     const QString& refusal) {
    const QString e = normSender(email);
    if (!e.isEmpty() && !proof.emails.contains(e)) return refusal;
    if (vid != 0 && vid != proof.callerVid) {
        const RoomBot* bot = nullptr;
        for (const RoomBot& b : bots)
            if (b.vid == vid) bot = &b;
        if (!bot) return refusal;
        const QString owner =
            normSender(bot->owner).isEmpty() ? normSender(hostEmail) : normSender(bot->owner);
        if (owner.isEmpty() || !proof.emails.contains(owner)) return refusal;
    }
    return std::nullopt;
}

namespace {

QString hostEmailOf(ChatService& service) {
    const ChatAppCore* core = service.appCore();
    return core ? core->email() : QString();
}

QList<RoomBot> botsOf(ChatService& service, const QString& roomId) {
    ThreadPtr t = service.findThread(roomId);
    return t ? t->bots : QList<RoomBot>();
}

}  // namespace

QCoro::Task<Answer> routeAiResponse(RouteContext& c, room_api::AiResponse b) {
    RoomHostAi* ai = roomHostAiOf(c.service.aiPort());
    if (!ai) co_return Answer::notFound();
    const QString refusal = QStringLiteral("not a room participant");
    if (auto no = checkAiSender(proveSender(c.service, c.vid, c.id), b.email, b.vid,
                                botsOf(c.service, c.id), hostEmailOf(c.service), refusal))
        co_return coopRefusal(*no);
    // Another account's answer is its text kept in the room, counted as its messages are.
    TextAdmission admitted = TextAdmission::of(
        c, b.declined ? 0 : room_api::kMessageRecordBytes + storedTextBytes(b.text));
    if (admitted.refusal()) co_return *admitted.refusal();
    const qsizetype before = messagesIn(c.service, c.id);
    if (auto error =
            ai->acceptAiResponse(c.id, b.qid, b.email, b.vid, b.text, b.declined, b.kind, b.final))
        co_return coopRefusal(*error);
    if (messagesIn(c.service, c.id) > before) admitted.kept();
    co_return Answer::json(Json{{"ok", true}});
}

QCoro::Task<Answer> routeBotReply(RouteContext& c, room_api::BotReply b) {
    RoomHostAi* ai = roomHostAiOf(c.service.aiPort());
    if (!ai) co_return Answer::notFound();
    const SenderProof proof = proveSender(c.service, c.vid, c.id);
    const QString refusal =
        b.beat ? QStringLiteral("not a member") : QStringLiteral("not your AI turn");
    if (auto no = checkAiSender(proof, b.email, b.vid, botsOf(c.service, c.id),
                                hostEmailOf(c.service), refusal))
        co_return coopRefusal(*no);
    if (!b.malformedActions.isEmpty()) {
        const QString line = QStringLiteral("/botreply(") + c.id +
                             QStringLiteral("): malformed actions left out: ") +
                             b.malformedActions.first();
        if (c.service.aiCallerIsMirror(c.vid))
            c.service.logFailure(line);
        else
            logForCaller(c, QStringLiteral("/botreply with malformed actions"), line);
    }
    std::optional<QString> error;
    if (b.beat) {
        // A beat keeps a mark with the room (its device, job and labels) while it lasts:
        // another account's counts against its allowance as its text does. One that ends
        // a mark keeps nothing.
        TextAdmission admitted;
        if (b.live) {
            admitted =
                TextAdmission::of(c, room_api::kMessageRecordBytes + storedTextBytes(b.cid) +
                                         storedTextBytes(b.dev) + storedTextBytes(b.job) +
                                         storedTextBytes(b.jobLabel) + storedTextBytes(b.order));
            if (admitted.refusal()) co_return *admitted.refusal();
        }
        error = ai->acceptAiLiveBeat(c.id, b.cid, b.dev, b.email, b.job, b.vid, b.live, b.order,
                                     b.lvid, b.jobLabel);
        if (!error) admitted.kept();
    } else {
        // A finished turn's answer is kept in the room (with the id of the message it
        // answers): another account's counts against its allowance.
        qint64 bytes =
            room_api::kMessageRecordBytes + storedTextBytes(b.text) + storedTextBytes(b.cid);
        for (const AiAction& a : b.actions)
            bytes += storedTextBytes(a.tool) + storedTextBytes(a.detail);
        TextAdmission admitted = TextAdmission::of(c, bytes);
        if (admitted.refusal()) co_return *admitted.refusal();
        const qsizetype before = messagesIn(c.service, c.id);
        error = ai->acceptGuestTurnReply(c.id, b.cid, b.email, b.vid, b.lvid, b.text, b.actions);
        if (!error && messagesIn(c.service, c.id) > before) admitted.kept();
    }
    if (error) co_return coopRefusal(*error);
    co_return Answer::json(Json{{"ok", true}});
}

}  // namespace vq::app
