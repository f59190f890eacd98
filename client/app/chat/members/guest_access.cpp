// Callers of other accounts: who they are (from the grants this device gave to the
// overlay address of their vid), and whether they still belong to a room. Every answer
// comes from this device's own records; a field a caller sends never counts.
#include "chat/chat_service.h"
#include "chat/shares/room_shares.h"

namespace vq::app {

namespace {

QSet<qint64> accountSet(const RoomAccounts& accounts) {
    QSet<qint64> out;
    for (const auto& [id, email] : accounts.accounts) out.insert(id);
    return out;
}

}  // namespace

members::GuestIdentity ChatService::guestIdentityForVid(std::optional<qint64> vid) const {
    if (!vid || !core_) return {};
    return members::planGuestIdentity(core_->ownDevice(), *vid);
}

std::optional<qint64> ChatService::guestAccountForVid(std::optional<qint64> vid) const {
    return guestIdentityForVid(vid).account;
}

std::optional<qint64> ChatService::accountForGranteeEmail(const QString& email) const {
    return members::planAccountForGranteeEmail(core_ ? core_->ownDevice() : std::nullopt, email);
}

bool ChatService::guestRoomMemberConfirmed(std::optional<qint64> vid,
                                           const ChatThread* room) const {
    if (!vid || !room) return false;
    const members::GuestIdentity who = guestIdentityForVid(vid);
    return members::planGuestRoomMemberConfirmed(
        who.account, who.email, accountSet(roomAccounts(*this, *room)), room->members);
}

bool ChatService::guestRoomMemberGone(std::optional<qint64> vid, const ChatThread* room) const {
    if (!vid || !room || !room->hasBot(*vid)) return false;
    return !guestRoomMemberConfirmed(vid, room);
}

bool ChatService::guestRoomAccessAllowed(std::optional<qint64> vid, const QString& roomId) const {
    if (!vid || roomId.isEmpty()) return false;
    const ThreadPtr room = findThread(roomId);
    if (!room || !room->isRoom || !isReachGrantee(*vid)) return false;
    // A grant alone does not open a room: the caller must be one of its members, so a
    // member removed from it stays out even while another grant of its account stands.
    return guestRoomMemberConfirmed(vid, room.get());
}

bool ChatService::guestRoomRemoved(std::optional<qint64> vid, const QString& roomId) const {
    if (!vid || roomId.isEmpty()) return false;
    const ThreadPtr room = findThread(roomId);
    if (!room || !room->isRoom) return false;
    const members::GuestIdentity who = guestIdentityForVid(vid);
    // Once a member: this host removed it, or a bot of its device is still in the room.
    const QString email = who.email.value_or(QString()).trimmed().toLower();
    const bool wasMember =
        room->hasBot(*vid) || (!email.isEmpty() && room->removedMembers.contains(email));
    return members::planGuestRoomRemoved(
        who.account, who.email, accountSet(roomAccounts(*this, *room)), room->members, wasMember);
}

std::optional<QString> ChatService::guestSenderEmail(std::optional<qint64> vid,
                                                     const QString& roomId) const {
    if (!vid || roomId.isEmpty()) return std::nullopt;
    const ThreadPtr room = findThread(roomId);
    if (!room || !room->isRoom) return std::nullopt;
    return members::planGuestSenderEmail(guestIdentityForVid(vid), *vid,
                                         roomAccounts(*this, *room).accounts, room->members,
                                         room->bots);
}

}  // namespace vq::app
