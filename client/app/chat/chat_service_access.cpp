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

bool isOwnDevice(const ChatAppCore* core, qint64 vid) {
    if (!core) return false;
    if (core->vid() == vid) return true;
    for (const auto& d : core->devices())
        if (d.virtualId == vid) return !d.sharedFromAccount.has_value();
    return false;
}

bool ChatService::aiCallerIsMirror(std::optional<qint64> vid) const {
    return !vid || isOwnDevice(core_, *vid);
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
