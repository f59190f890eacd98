#pragma once
// The "Where the AI runs" dialog's rules: which devices each tab lists, the start tab,
// what a tab switch keeps, what Apply does. Plain functions over a plain device record.

#include <QList>
#include <QString>

#include <optional>

#include "util/device_records.h"

namespace vq::chat::config {

enum class HostTab { thisDevice, myDevices, publicHost };

// A device of the account's list as the dialog reads it.
struct ConfigDevice {
    qint64 vid = 0;
    QString name;
    bool sharedFromOther = false;  // shared from another account
    qint64 sharedCaps = 0;         // capability bits of a shared device
    QString ipv4;
    std::optional<qint64> lastSeenAge;
    bool accountAiHost = false;
    bool mobile = false;
    bool viaRoom = false;  // shared through a room only
    QString address;       // the overlay address to dial; "" computes it from the vid
};

// The dialog's view of the account's device list.
QList<ConfigDevice> configDevices(const QList<app::coordinator::RemoteDevice>& devices);

// A shared device may serve AI when it carries this capability bit.
inline constexpr qint64 kAiCapabilityBit = 8;

QList<ConfigDevice> otherDevices(const QList<ConfigDevice>& all, qint64 myVid);
QList<ConfigDevice> myDevices(const QList<ConfigDevice>& all, qint64 myVid);
QList<ConfigDevice> publicHosts(const QList<ConfigDevice>& all, qint64 myVid);
QList<ConfigDevice> tabDevices(HostTab tab, const QList<ConfigDevice>& all, qint64 myVid);

// The tab the dialog opens on.
HostTab startTab(std::optional<qint64> remoteHostVid, bool remoteHostAddress,
                 const QList<ConfigDevice>& all);
// The picked device after switching to `tab`: kept only when that tab lists it.
std::optional<qint64> pickAfterSwitch(HostTab tab, std::optional<qint64> picked,
                                      const QList<ConfigDevice>& all, qint64 myVid);

bool deviceOnline(const ConfigDevice& d);
QString deviceName(const ConfigDevice& d);
// The IPv4 text, or the overlay address when it is empty or "0.0.0.0"; "  · offline".
QString deviceSubtitle(const ConfigDevice& d);
QString overlayIpv4(qint64 vid);

// What Apply asks of the service.
struct ApplyPlan {
    enum class Kind { none, local, remote } kind = Kind::none;
    // remote
    qint64 vid = 0;
    QString name;
    QString address;
    bool borrowed = false;
};
ApplyPlan applyPlan(HostTab tab, std::optional<qint64> picked, const QList<ConfigDevice>& all,
                    qint64 myVid);
// Apply is enabled on a device tab only with a pick.
bool applyEnabled(HostTab tab, std::optional<qint64> picked);

}  // namespace vq::chat::config
