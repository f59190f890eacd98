// Who a caller of the room host is, from the vid its overlay address carries (none: this
// device itself), and what it may do here. The room predicates for guests of other
// accounts answer "no" until rooms can have members of other accounts.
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

std::optional<qint64> ChatService::guestAccountForVid(std::optional<qint64>) const {
    return std::nullopt;
}

bool ChatService::guestRoomAccessAllowed(std::optional<qint64>, const QString&) const {
    return false;
}

bool ChatService::guestRoomRemoved(std::optional<qint64>, const QString&) const {
    return false;
}

std::optional<QString> ChatService::guestSenderEmail(std::optional<qint64>, const QString&) const {
    return std::nullopt;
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
