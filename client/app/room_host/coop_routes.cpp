// "/airesponse" and "/botreply": what the room's other devices send back to its host.
#include "room_host/coop_routes.h"

#include <stdexcept>

#include "ai/turn/room_host_ai.h"
#include "chat/chat_service.h"
#include "room_host/room_routes.h"

namespace vq::app {

namespace {

QString normSender(const QString& s) {
    return s.trimmed().toLower();
}

QString coopText(const Json& j, const char* key, const QString& fallback = {}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return fallback;
    return QString::fromStdString(it->get<std::string>());
}

// A vid: an integer, or a number whose integer part is one (0 for anything else).
qint64 coopVid(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return 0;
    if (it->is_number_integer()) {
        const qint64 v = it->get<qint64>();
        return v >= 0 && v <= 0xffffffffLL ? v : 0;
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (d >= 0 && d < 4294967296.0) return static_cast<qint64>(d);
    }
    return 0;
}

bool coopBool(const Json& j, const char* key, bool fallback) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

Answer coopRefusal(const QString& text) {
    return Answer::json(Json{{"error", text.toStdString()}}, 400);
}

}  // namespace

AiResponseBody readAiResponseBody(const QByteArray& body) {
    const Json j = requestObject(body, true);
    AiResponseBody b;
    b.qid = coopText(j, "qid");
    b.email = coopText(j, "email");
    b.vid = coopVid(j, "vid");
    b.text = coopText(j, "text");
    b.declined = coopBool(j, "declined", false);
    b.kind = coopText(j, "kind", QStringLiteral("ai_query"));
    b.final = coopBool(j, "final", true);
    return b;
}

BotReplyBody readBotReplyBody(const QByteArray& body) {
    const Json j = requestObject(body, true);
    BotReplyBody b;
    b.beat = j.contains("live");
    b.cid = coopText(j, "cid");
    b.email = coopText(j, "email");
    b.vid = coopVid(j, "vid");
    b.lvid = coopVid(j, "lvid");
    b.dev = coopText(j, "dev");
    b.job = coopText(j, "job");
    b.jobLabel = coopText(j, "jobLabel");
    b.order = coopText(j, "order");
    b.text = coopText(j, "text");
    b.live = coopBool(j, "live", true);
    if (auto a = j.find("actions"); a != j.end() && a->is_array())
        for (const Json& el : *a) {
            try {
                b.actions << AiAction::fromJson(el);
            } catch (const std::exception&) {
                // a malformed action is left out
            }
        }
    return b;
}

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

QCoro::Task<Answer> routeAiResponse(RouteContext& c) {
    RoomHostAi* ai = roomHostAiOf(c.service);
    if (!ai) co_return Answer::notFound();
    const AiResponseBody b = readAiResponseBody(c.body);
    const QString refusal = QStringLiteral("not a room participant");
    if (auto no = checkAiSender(proveSender(c.service, c.vid, c.id), b.email, b.vid,
                                botsOf(c.service, c.id), hostEmailOf(c.service), refusal))
        co_return coopRefusal(*no);
    if (auto error =
            ai->acceptAiResponse(c.id, b.qid, b.email, b.vid, b.text, b.declined, b.kind, b.final))
        co_return coopRefusal(*error);
    co_return Answer::json(Json{{"ok", true}});
}

QCoro::Task<Answer> routeBotReply(RouteContext& c) {
    RoomHostAi* ai = roomHostAiOf(c.service);
    if (!ai) co_return Answer::notFound();
    const BotReplyBody b = readBotReplyBody(c.body);
    const SenderProof proof = proveSender(c.service, c.vid, c.id);
    const QString refusal =
        b.beat ? QStringLiteral("not a member") : QStringLiteral("not your AI turn");
    if (auto no = checkAiSender(proof, b.email, b.vid, botsOf(c.service, c.id),
                                hostEmailOf(c.service), refusal))
        co_return coopRefusal(*no);
    std::optional<QString> error;
    if (b.beat)
        error = ai->acceptAiLiveBeat(c.id, b.cid, b.dev, b.email, b.job, b.vid, b.live, b.order,
                                     b.lvid, b.jobLabel);
    else
        error = ai->acceptGuestTurnReply(c.id, b.cid, b.email, b.vid, b.lvid, b.text, b.actions);
    if (error) co_return coopRefusal(*error);
    co_return Answer::json(Json{{"ok", true}});
}

}  // namespace vq::app
