#include "room_host/invite_routes.h"

#include <stdexcept>

#include "chat/chat_service.h"
#include "room_host/room_routes.h"
#include "util/app_time.h"
#include "util/json_fields.h"
#include "util/outside_text.h"
#include "vq/common/overlay.h"

namespace vq::app {

namespace jf = json;

namespace {

Answer refused() {
    return Answer::json(Json{{"error", kInvalidInvite}}, 403);
}

// Whether this device holds a grant to the caller's device that names the room: the
// grant the coordination server made when the caller redeemed an invitation to it.
// A grant this device released when it removed that member does not count, though its
// copy of the device list may still show it.
bool callerHoldsRoomGrant(ChatService& svc, qint64 vid, const QString& roomId) {
    const auto own = svc.appCore() ? svc.appCore()->ownDevice() : std::nullopt;
    if (!own) return false;
    // Marks whose grant the list no longer shows have done their work: a grant that
    // shows up again later is a new one.
    const auto marks = svc.releasedGrants();
    for (const auto& [account, room] : marks) {
        bool listed = false;
        for (const auto& g : own->shares)
            listed = listed || (g.granteeAccountId == account && g.roomId == room);
        svc.grantReleased(account, room, listed);
    }
    const QString addr = QString::fromStdString(vq::overlay_ipv4_text(quint32(vid)));
    for (const auto& g : own->shares)
        if (g.granteeIpv4 == addr && g.roomId == roomId && (g.capabilities & (8 | 16)) != 0)
            return !svc.grantReleased(g.granteeAccountId, roomId, true);
    return false;
}

Answer joined(ChatService& store, const QString& roomId) {
    const auto t = store.findThread(roomId);
    if (!t) return Answer::notFound();
    return Answer::json(room_api::JoinReply{roomId, t->title}.toJson());
}

}  // namespace

QCoro::Task<Answer> routeRoomInvite(RouteContext& c, room_api::CreateInvite r) {
    co_return Answer::json(c.service.createInviteLocal(r.id).toJson());
}

QCoro::Task<Answer> routeRoomInviteRegister(RouteContext& c, room_api::RegisterInvite r) {
    const RoomInvite invite = RoomInvite::fromJson(r.invite);
    if (!isValidThreadId(invite.roomId))
        co_return Answer::json(Json{{"error", "bad room id"}}, 400);
    c.service.registerInviteLocal(invite);
    co_return Answer::json(Json{{"ok", true}});
}

QCoro::Task<Answer> routeRoomInvites(RouteContext& c, room_api::ListInvites r) {
    Json list = Json::array();
    for (const auto& i : c.service.activeInvitesLocal(r.id)) list.push_back(i.toJson());
    Json out = Json::object();
    out["invites"] = std::move(list);
    co_return Answer::json(out);
}

QCoro::Task<Answer> routeRoomInviteRevoke(RouteContext& c, room_api::RevokeInvite r) {
    const bool revoked = c.service.revokeInviteLocal(r.id, r.code);
    co_return Answer::json(Json{{"ok", revoked}});
}

namespace {

// Who another account's caller joins as, when its grants let it join: with a room, the
// grant naming it must be there too.
std::optional<members::GuestIdentity> guestJoiner(ChatService& svc, std::optional<qint64> vid,
                                                  const QString& roomId) {
    members::GuestIdentity who = svc.guestIdentityForVid(vid);
    if (who.email.value_or(QString()).isEmpty() && who.account.value_or(0) == 0)
        return std::nullopt;
    if (!roomId.isEmpty() && !callerHoldsRoomGrant(svc, vid.value_or(0), roomId))
        return std::nullopt;
    return who;
}

QCoro::Task<Answer> joinAnswer(RouteContext& c);

}  // namespace

QCoro::Task<Answer> routeJoin(RouteContext& c) {
    // Per caller of each store: ten refusals in ten minutes (a guessed room, key or code).
    AttemptLimit& attempts = c.service.joinAttempts();
    const QString caller = c.vid ? QString::number(*c.vid) : QStringLiteral("this device");
    if (attempts.blocked(caller, c.service.time().monotonicMs()))
        co_return Answer::json(Json{{"error", "too many join attempts — try again later"}}, 429);
    Answer answer = co_await joinAnswer(c);
    if (answer.status == 403 || answer.status == 404)
        attempts.failed(caller, c.service.time().monotonicMs());
    co_return answer;
}

namespace {

QCoro::Task<Answer> joinAnswer(RouteContext& c) {
    ChatService& svc = c.service;
    const auto req = room_api::Join::fromRequest(c.received());
    const bool own = svc.aiCallerIsMirror(c.vid);
    // Who joins: the account itself for its own devices, else the identity the caller's
    // grant carries. What the body says about it is not read.
    QString email;
    qint64 account = 0;
    if (own) {
        email = svc.appCore() ? svc.appCore()->email() : QString();
        account = svc.appCore() ? svc.appCore()->accountId().value_or(0) : 0;
    } else {
        if (!req.roomId.isEmpty() && !isValidThreadId(req.roomId)) co_return refused();
        auto who = guestJoiner(svc, c.vid, req.roomId);
        // The caller redeemed its invitation at the server just before it came here: a
        // list fetched before that does not show the grant yet.
        if (!who && (co_await svc.refreshDevicesForJoin()))
            who = guestJoiner(svc, c.vid, req.roomId);
        if (!who) co_return refused();
        email = who->email.value_or(QString());
        account = who->account.value_or(0);
    }
    const qint64 vid = c.vid.value_or(0);
    // Another account's device name is stored with its bot and sent in every listing:
    // kept as long as a name.
    const QString deviceName = own ? req.deviceName : cappedName(req.deviceName);

    if (!req.roomId.isEmpty()) {
        if (!isValidThreadId(req.roomId)) co_return refused();
        std::shared_ptr<ChatService> holder;
        if (!svc.findThread(req.roomId)) holder = co_await svc.guestStoreHoldingRoom(req.roomId);
        ChatService* store = holder ? holder.get() : &svc;
        const auto room = store->findThread(req.roomId);
        if (!room || !room->isRoom) co_return Answer::notFound();
        std::optional<qint64> acct;
        if (account != 0) acct = account;
        co_await svc.addMemberIn(*store, req.roomId, email, acct);
        co_await svc.ensureMemberBotIn(*store, req.roomId, vid, deviceName, email);
        co_return joined(*store, req.roomId);
    }

    // A key from the host's own list: only the account's own devices redeem those.
    if (!own) co_return refused();
    const auto redeemed = svc.redeemInviteLocal(req.key, email, account);
    if (!redeemed) co_return refused();
    co_await svc.ensureMemberBotIn(svc, redeemed->first, vid, deviceName, email);
    co_return joined(svc, redeemed->first);
}

}  // namespace

}  // namespace vq::app
