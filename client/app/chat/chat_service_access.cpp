// Who a caller of the room host is, from the vid its overlay address carries (none: this
// device itself), and what it may do here. Callers of other accounts and their rooms:
// members/guest_access.cpp.
#include "chat/chat_service.h"

namespace vq::app {

bool ChatService::hasGranteeShare(qint64 vid, qint64 capabilityMask) const {
    // A grant is the caller's when it names the overlay IPv4 the caller's vid gives.
    return !members::grantsForVid(core_ ? core_->ownDevice() : std::nullopt, vid, capabilityMask)
                .isEmpty();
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
    return isReachGrantee(*vid);
}

bool ChatService::aiEngineBorrowAllowed(std::optional<qint64> vid) const {
    if (!vid || aiCallerIsMirror(vid)) return true;
    return isCapAiGrantee(*vid);
}

bool ChatService::isGuestRoom(const QString& id) const {
    return guests_.binding(id) != nullptr;
}

}  // namespace vq::app
