// Who a caller of the room host is, from the vid its overlay address carries (none: this
// device itself), and what it may do here. A caller of another account reaches a room
// whose member list names its account.
#include "chat/chat_service.h"

namespace vq::app {

bool ChatService::_hasGranteeShare(qint64 vid, qint64 capabilityMask) const {
    const auto own = core_ ? core_->ownDevice() : std::nullopt;
    if (!own) return false;
    QStringList addresses;
    for (const auto& g : own->shares)
        if ((g.capabilities & capabilityMask) != 0) addresses.append(g.granteeIpv4);
    for (const auto& p : own->crossMeshPeers)
        if (p.virtualId == vid && addresses.contains(p.mySourceIpv4)) return true;
    return false;
}

bool ChatService::aiCallerIsMirror(std::optional<qint64> vid) const {
    if (!vid) return true;
    if (core_ && core_->vid() == vid) return true;
    if (!core_) return false;
    for (const auto& d : core_->devices())
        if (d.virtualId == *vid) return !d.sharedFromAccount.has_value();
    return false;
}

bool ChatService::aiRequestAllowed(std::optional<qint64> vid) const {
    if (!vid || aiCallerIsMirror(vid)) return true;
    return _isReachGrantee(*vid);
}

bool ChatService::aiEngineBorrowAllowed(std::optional<qint64> vid) const {
    if (!vid || aiCallerIsMirror(vid)) return true;
    return _isCapAiGrantee(*vid);
}

std::optional<qint64> ChatService::guestAccountForVid(std::optional<qint64> vid) const {
    // A device of another account reaches this one through a grant to its account; the
    // device list pairs the caller's vid with the address that grant names.
    const auto own = core_ ? core_->ownDevice() : std::nullopt;
    if (!vid || !own || aiCallerIsMirror(vid)) return std::nullopt;
    for (const auto& p : own->crossMeshPeers) {
        if (p.virtualId != *vid) continue;
        for (const auto& g : own->shares)
            if (g.granteeIpv4 == p.mySourceIpv4 && g.granteeAccountId != 0)
                return g.granteeAccountId;
    }
    return std::nullopt;
}

namespace {

// The member e-mail a room lists for an account, or none.
std::optional<QString> memberEmailOf(const ChatThread& room, qint64 account) {
    for (const auto& [email, id] : room.memberAccounts)
        if (id == account) return email;
    return std::nullopt;
}

}  // namespace

bool ChatService::guestRoomAccessAllowed(std::optional<qint64> vid, const QString& roomId) const {
    return guestSenderEmail(vid, roomId).has_value();
}

bool ChatService::guestRoomRemoved(std::optional<qint64>, const QString&) const {
    return false;
}

std::optional<QString> ChatService::guestSenderEmail(std::optional<qint64> vid,
                                                     const QString& roomId) const {
    const auto account = guestAccountForVid(vid);
    const ThreadPtr room = account ? findThread(roomId) : nullptr;
    if (!room || !room->isRoom || room->guestRemoved) return std::nullopt;
    return memberEmailOf(*room, *account);
}

const GuestRoomBinding* ChatService::_guestBinding(const QString& id) const {
    for (const auto& b : guestRooms_)
        if (b.roomId == id) return &b;
    return nullptr;
}

bool ChatService::isGuestRoom(const QString& id) const {
    return _guestBinding(id) != nullptr;
}

}  // namespace vq::app
