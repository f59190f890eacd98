#pragma once
// What the synchronisation tick makes of the account's device list, as pure functions of
// the list: the tick fetches the list and sends what these decide.
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "core/service_client.h"
#include "util/device_records.h"

namespace vq::app::device_sync {

// The list split into this device's own entry (the first with its virtual id) and the
// other devices.
struct SplitDevices {
    std::optional<coordinator::RemoteDevice> self;
    QList<coordinator::RemoteDevice> others;
};
SplitDevices splitDevices(const QList<coordinator::RemoteDevice>& all, qint64 myVid);

// What this device's share grants give its guests: each grantee's capabilities for the
// daemon, in the grants' order; the signature by which the tick tells a changed set
// ("address:capabilities", sorted); and the addresses of the AI guests. Grants to
// 0.0.0.0 (an account without an address yet) give nothing.
struct GuestCaps {
    QList<service_client::GuestCap> caps;
    QStringList signature;
    QStringList aiGuests;
};
GuestCaps guestCapsOf(const QList<coordinator::DeviceShareGrant>& grants);

// The peer records of the other devices that the daemon can reach: those with a usable
// WireGuard key and at least one endpoint, in the list's order; live when the server
// saw them within `liveSecs`.
QList<service_client::PeerConfig> peerConfigsOf(const QList<coordinator::RemoteDevice>& others,
                                                qint64 liveSecs);

}  // namespace vq::app::device_sync
