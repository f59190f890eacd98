// Redeeming an invitation on the host that holds the room, admitting a member, and the
// small steps the joining shares (the pauses between attempts, the member and bot steps
// with their defaults, the messages a join shows). The invitations themselves are the
// store's RoomInvites.
#include <QUrl>

#include "chat/chat_service.h"
#include "chat/files/share_grants.h"
#include "chat/room_api/room_api.h"
#include "chat/shares/room_shares.h"
#include "chat/store_files.h"
#include "util/app_time.h"
#include "util/json_fields.h"

namespace vq::app {

void admitMember(ChatService& store, const ThreadPtr& room, const QString& email, qint64 accountId);

namespace {

// Room ids go into queries encoded: an id is outside input on the way back.

}  // namespace

qint64 hostSearchPauseMs(int attempt) {
    switch (attempt) {
        case 1:
            return 400;
        case 2:
            return 800;
        case 3:
            return 1500;
        default:
            return 2000;
    }
}

qint64 joinAttemptPauseMs(int attempt) {
    return attempt >= 4 ? 2000 : hostSearchPauseMs(attempt);
}

std::optional<QPair<QString, QString>> ChatService::redeemInviteLocal(const QString& key,
                                                                      const QString& email,
                                                                      qint64 accountId) {
    const auto invite = invites_.findActive(key);
    if (!invite) return std::nullopt;
    const ThreadPtr room = findRoom(invite->roomId);
    if (!room) return std::nullopt;
    admitMember(*this, room, email, accountId);
    return QPair<QString, QString>{room->id, room->title};
}

void admitMember(ChatService& store, const ThreadPtr& room, const QString& email,
                 qint64 accountId) {
    const QString who = email.trimmed();
    if (who.isEmpty()) return;
    // The room's share opens to the member's account.
    const auto shareOnJoin = [&] { store.detach(ensureRoomShareOnJoin(store, room)); };
    if (accountId != 0) {
        const QString key = who.toLower();
        const ThreadChange noteAccount = [key, accountId](ChatThread& r) {
            bool set = false;
            for (auto& [mail, id] : r.memberAccounts)
                if (mail == key) {
                    id = accountId;
                    set = true;
                }
            if (!set) r.memberAccounts.append({key, accountId});
        };
        if (room->members.contains(who)) {
            store.detach(store.store().write(room, noteAccount));
            shareOnJoin();
        } else {
            store.store().amend(*room, noteAccount);
        }
    }
    if (!room->members.contains(who)) {
        store.detach(store.store().edit(room, [who](ChatThread& r) { r.members.append(who); }));
        // The files the room already references open to the new member too.
        store.detach(regrantShareRefs(store, room));
        shareOnJoin();
    }
}

QCoro::Task<> ChatService::addMemberIn(ChatService& store, QString roomId, QString email,
                                       std::optional<qint64> accountId) {
    co_await store.members().add(roomId, email, accountId.value_or(0));
}

QCoro::Task<> ChatService::ensureMemberBotIn(ChatService& store, QString roomId, qint64 vid,
                                             QString deviceName, QString email) {
    co_await store.members().ensureDeviceBot(roomId, email, vid, deviceName);
}

}  // namespace vq::app
