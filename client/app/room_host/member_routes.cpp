#include "room_host/member_routes.h"

#include <stdexcept>

#include "chat/chat_service.h"
#include "chat/members/bot_heal.h"
#include "chat/mentions.h"
#include "room_host/guest_allowance.h"
#include "room_host/room_routes.h"
#include "util/json_fields.h"

namespace vq::app {

namespace jf = json;

namespace {

inline constexpr Texts kBotAdded{" 님이 봇을 추가했습니다 — ", " added a bot — ",
                                 " さんがボットを追加しました — ", " 添加了机器人 — ",
                                 " 新增了機器人 — "};
inline constexpr Texts kBotRemoved{" 님이 봇을 제거했습니다 — ", " removed a bot — ",
                                   " さんがボットを削除しました — ", " 移除了机器人 — ",
                                   " 移除了機器人 — "};
inline constexpr const char* kNotYourDevice = "may only attach/detach devices of your own account";
inline constexpr const char* kHostOnly = "only the room host may remove a member";
inline constexpr const char* kBindOwnOnly = "roombind is own-account only (§15-7)";

QString memberHostEmail(const ChatService& service) {
    return service.appCore() ? service.appCore()->email() : QString();
}

Answer memberRefusal(const char* error) {
    return Answer::json(Json{{"error", error}}, 403);
}

// A device the host's list names as one of `account`'s.
bool deviceOfAccount(const ChatService& service, qint64 vid, std::optional<qint64> account) {
    if (!account || !service.appCore()) return false;
    for (const auto& d : service.appCore()->devices())
        if (d.virtualId == vid && d.sharedFromAccount == account) return true;
    return false;
}

QString botLabel(const QString& name, qint64 vid) {
    return name.isEmpty() ? QStringLiteral("device-") + QString::number(vid) : name;
}

}  // namespace

QCoro::Task<> noteBotChange(ChatService& service, QString roomId, QString actor, QString label,
                            bool added) {
    const ThreadPtr t = service.findThread(roomId);
    if (!t || !t->isRoom) co_return;
    QString who = QStringLiteral("?");
    if (!actor.trimmed().isEmpty()) who = rooms::shortDisplayName(actor);
    const AppLang lang = service.appCore() ? service.appCore()->language() : AppLang::en;
    const QString text = who + textIn(lang, added ? kBotAdded : kBotRemoved) + label;
    const ChatMessage note(ChatRole::system, text, service.time().nowSecs());
    auto editing = service.store().edit(t, [&](ChatThread& r) { r.messages.append(note); });
    co_await std::move(editing);
}

QCoro::Task<Answer> routeBot(RouteContext& c, room_api::BotChange b) {
    if (b.vid == 0) co_return memberRefusal(kNotYourDevice);
    ChatService& svc = c.service;
    const bool own = svc.aiCallerIsMirror(c.vid);
    // The caller's e-mail: the host account's for its own devices, else the member its
    // account is in this room; never a value of the body.
    QString identity = memberHostEmail(svc);
    if (!own) {
        identity = svc.guestSenderEmail(c.vid, c.id).value_or(QString()).trimmed();
        const bool mayTouch =
            b.vid == c.vid || deviceOfAccount(svc, b.vid, svc.guestAccountForVid(c.vid));
        if (identity.isEmpty() || !mayTouch) co_return memberRefusal(kNotYourDevice);
    }
    std::optional<RoomBot> existing;
    if (const ThreadPtr t = svc.findThread(c.id))
        for (const RoomBot& bot : t->bots)
            if (bot.vid == b.vid) existing = bot;
    const bool removing = b.op == u"remove";

    // What another account's change leaves in the room (the note naming the device, and
    // the bot's entry) counts against its allowance, as its messages do.
    TextAdmission admitted;
    if (!own) {
        const QString named = removing ? (existing ? existing->device : QString())
                                       : b.deviceNameOr() + b.aiSourceOr();
        admitted =
            TextAdmission::ofRecord(c, room_api::kMessageRecordBytes + 2 * storedTextBytes(named));
        if (admitted.refusal()) co_return *admitted.refusal();
    }
    const qsizetype before = messagesIn(svc, c.id);

    if (removing) {
        if (existing) {
            QString actor = identity;
            if (actor.isEmpty()) actor = existing->owner;
            const QString label = botLabel(existing->device, b.vid);
            co_await noteBotChange(svc, c.id, actor, label, false);
        }
        co_await svc.removeRoomBot(c.id, b.vid);
        if (messagesIn(svc, c.id) > before) admitted.kept();
        co_return Answer::json(Json{{"ok", true}});
    }
    // Another account's bot belongs to the caller's own member e-mail.
    QString owner = identity;
    if (own) owner = b.ownerEmailOr();
    if (!existing) {
        const QString label = botLabel(b.deviceNameOr(), b.vid);
        co_await noteBotChange(svc, c.id, identity, label, true);
    }
    RoomBot bot;
    bot.vid = b.vid;
    bot.owner = owner;
    bot.device = b.deviceNameOr();
    bot.ai = b.aiSourceOr();
    co_await svc.addRoomBot(c.id, bot);
    if (!owner.trimmed().isEmpty()) co_await svc.addRoomMember(c.id, owner);
    if (messagesIn(svc, c.id) > before) admitted.kept();
    co_return Answer::json(Json{{"ok", true}});
}

QCoro::Task<Answer> routeMemberRemove(RouteContext& c) {
    // Only the account's own devices remove members, on the account's own store; what
    // the body says of the remover is not read.
    if (!c.service.aiCallerIsMirror(c.vid) || c.service.isGuestStore())
        co_return memberRefusal(kHostOnly);
    const auto r = room_api::RemoveMember::fromRequest(c.received());
    auto removeRoomMemberTask = c.service.removeRoomMember(r.id, r.email);
    const bool removed = co_await std::move(removeRoomMemberTask);
    co_return Answer::json(Json{{"ok", removed}});
}

QCoro::Task<Answer> routeRoomBind(RouteContext& c) {
    if (!c.service.aiCallerIsMirror(c.vid))
        co_return Answer::text(403, QString::fromUtf8(kBindOwnOnly));
    const auto b = room_api::RoomBind::fromRequest(c.received());
    // A device of the mesh is the host it speaks for; only this device itself (loopback)
    // names another.
    const ChatAppCore* core = c.service.appCore();
    const qint64 hostVid = c.vid ? *c.vid : b.hostVid.value_or(0);
    const qint64 hostAccount =
        c.vid ? (core ? core->accountId().value_or(0) : 0) : b.hostAccount.value_or(0);
    co_await c.service.acceptRoomBind(c.id, b.op != u"remove", hostAccount, b.hostName, hostVid,
                                      b.title);
    co_return Answer::json(Json{{"ok", true}});
}

}  // namespace vq::app
