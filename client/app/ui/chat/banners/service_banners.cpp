#include "ui/chat/banners/service_banners.h"

#include "chat/chat_service.h"

namespace vq::chat::banners {

BannerSnapshot bannerSnapshot(const app::ChatService& service,
                              const QList<app::coordinator::RemoteDevice>& devices,
                              const QList<app::ApprovalRequest>& pending, const QString& threadId) {
    BannerSnapshot s;
    s.threadId = threadId;
    HostBannerInputs& in = s.host;
    if (const auto t = service.findThread(threadId)) {
        in.guestRoom = service.isGuestRoom(threadId) || t->guestHostVid.has_value();
        in.removed = t->guestRemoved;
        // The guest poll's mark: the host answered that it no longer has the room for us.
        in.hostNotServing = t->guestPollFlag;
        in.hostUnreachable = t->guestHostDown;
        in.hostName = t->guestHostName.isEmpty() ? t->hostName : t->guestHostName;
        in.lastReachableSecs = t->guestHostOk;  // seconds, as the guest binding keeps it
    }
    const app::ChatConfig& c = service.config();
    in.remoteHost = c.remoteHost.has_value() || c.remoteHostVid.has_value();
    in.borrowed = c.borrowedEngine;
    in.remoteReachable = service.hostReachable();
    in.queued = static_cast<int>(service.outbox().size());
    in.remoteHostLabel = service.remoteHostLabel();
    if (c.remoteHostVid) {
        for (const auto& d : devices) {
            if (d.virtualId != *c.remoteHostVid) continue;
            in.hostDeviceKnown = true;
            in.hostDeviceName = d.deviceName;
            in.hostLastSeenAge = d.lastSeenAgoSecs;
            break;
        }
    }
    for (const auto& r : pending) {
        if (r.threadId.isEmpty() || r.threadId == threadId) s.approvals.append(r);
    }
    s.setupNotice = service.setupHint();
    if (const QString low = service.lowMemoryNotice(); !low.isEmpty()) s.lowMemory = low;
    return s;
}

}  // namespace vq::chat::banners
