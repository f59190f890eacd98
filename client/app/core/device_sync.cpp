#include "core/device_sync.h"

namespace vq::app::device_sync {

SplitDevices splitDevices(const QList<coordinator::RemoteDevice>& all, qint64 myVid) {
    SplitDevices out;
    for (const auto& d : all) {
        if (d.virtualId != myVid)
            out.others.append(d);
        else if (!out.self)
            out.self = d;
    }
    return out;
}

GuestCaps guestCapsOf(const QList<coordinator::DeviceShareGrant>& grants) {
    GuestCaps out;
    for (const auto& g : grants) {
        if (g.granteeIpv4 == u"0.0.0.0") continue;
        if (g.ai()) out.aiGuests.append(g.granteeIpv4);
        out.caps.append({g.granteeIpv4, g.capabilities});
        out.signature.append(g.granteeIpv4 + u':' + QString::number(g.capabilities));
    }
    out.signature.sort();
    return out;
}

QList<service_client::PeerConfig> peerConfigsOf(const QList<coordinator::RemoteDevice>& others,
                                                qint64 liveSecs) {
    QList<service_client::PeerConfig> peers;
    for (const auto& d : others) {
        if (!d.hasWgKey() || d.endpoints.isEmpty()) continue;
        service_client::PeerConfig p;
        p.virtualId = d.virtualId;
        p.wgPublicKey = d.wgPublicKey;
        p.endpoints = d.endpoints;
        p.ipv4 = d.overlayAddress();
        p.live = d.lastSeenAgoSecs && *d.lastSeenAgoSecs <= liveSecs;
        peers.append(p);
    }
    return peers;
}

}  // namespace vq::app::device_sync
