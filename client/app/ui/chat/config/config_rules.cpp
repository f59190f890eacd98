#include "ui/chat/config/config_rules.h"

#include "i18n/tr.h"

namespace vq::chat::config {

QList<ConfigDevice> otherDevices(const QList<ConfigDevice>& all, qint64 myVid) {
    QList<ConfigDevice> out;
    for (const auto& d : all) {
        if (d.vid == myVid || d.mobile || d.viaRoom) continue;
        if (d.sharedFromOther && (d.sharedCaps & kAiCapabilityBit) == 0) continue;
        out.append(d);
    }
    return out;
}

QList<ConfigDevice> myDevices(const QList<ConfigDevice>& all, qint64 myVid) {
    QList<ConfigDevice> out;
    for (const auto& d : otherDevices(all, myVid)) {
        if (!d.sharedFromOther) out.append(d);
    }
    return out;
}

QList<ConfigDevice> publicHosts(const QList<ConfigDevice>& all, qint64 myVid) {
    QList<ConfigDevice> out;
    for (const auto& d : otherDevices(all, myVid)) {
        if (d.sharedFromOther) out.append(d);
    }
    return out;
}

QList<ConfigDevice> tabDevices(HostTab tab, const QList<ConfigDevice>& all, qint64 myVid) {
    return tab == HostTab::publicHost ? publicHosts(all, myVid) : myDevices(all, myVid);
}

HostTab startTab(std::optional<qint64> remoteHostVid, bool remoteHostAddress,
                 const QList<ConfigDevice>& all) {
    if (!remoteHostVid && !remoteHostAddress) return HostTab::thisDevice;
    for (const auto& d : all) {
        if (remoteHostVid && d.vid == *remoteHostVid) {
            return d.sharedFromOther ? HostTab::publicHost : HostTab::myDevices;
        }
    }
    return HostTab::myDevices;
}

std::optional<qint64> pickAfterSwitch(HostTab tab, std::optional<qint64> picked,
                                      const QList<ConfigDevice>& all, qint64 myVid) {
    if (!picked) return picked;
    for (const auto& d : tabDevices(tab, all, myVid)) {
        if (d.vid == *picked) return picked;
    }
    return std::nullopt;
}

bool deviceOnline(const ConfigDevice& d) {
    return d.lastSeenAge && *d.lastSeenAge <= 45;
}

QString deviceName(const ConfigDevice& d) {
    return d.name.isEmpty() ? QStringLiteral("device-%1").arg(d.vid) : d.name;
}

QString overlayIpv4(qint64 vid) {
    return QStringLiteral("100.%1.%2.%3")
        .arg(64 + ((vid >> 16) & 63))
        .arg((vid >> 8) & 255)
        .arg(vid & 255);
}

QString deviceSubtitle(const ConfigDevice& d) {
    QString s =
        d.ipv4.isEmpty() || d.ipv4 == QLatin1String("0.0.0.0") ? overlayIpv4(d.vid) : d.ipv4;
    if (!deviceOnline(d)) {
        s += vq::tr(QStringLiteral("  · 오프라인"), QStringLiteral("  · offline"));
    }
    return s;
}

ApplyPlan applyPlan(HostTab tab, std::optional<qint64> picked, const QList<ConfigDevice>& all,
                    qint64 myVid) {
    ApplyPlan p;
    if (tab == HostTab::thisDevice) {
        p.kind = ApplyPlan::Kind::local;
        return p;
    }
    if (!picked) return p;
    for (const auto& d : tabDevices(tab, all, myVid)) {
        if (d.vid != *picked) continue;
        p.kind = ApplyPlan::Kind::remote;
        p.vid = d.vid;
        p.name = deviceName(d);
        p.address = d.address.isEmpty() ? overlayIpv4(d.vid) : d.address;
        p.borrowed = d.sharedFromOther;
        return p;
    }
    return p;
}

QList<ConfigDevice> configDevices(const QList<app::coordinator::RemoteDevice>& devices) {
    QList<ConfigDevice> out;
    for (const auto& d : devices) {
        ConfigDevice c;
        c.vid = d.virtualId;
        c.name = d.deviceName;
        c.sharedFromOther = d.sharedFromAccount.has_value();
        c.sharedCaps = d.sharedCapabilities;
        c.ipv4 = d.ipv4;
        c.lastSeenAge = d.lastSeenAgoSecs;
        c.accountAiHost = d.aiHost;
        c.mobile = d.isMobileDevice();
        c.viaRoom = d.reachViaRoom();
        c.address = d.overlayAddress();
        out.append(c);
    }
    return out;
}

bool applyEnabled(HostTab tab, std::optional<qint64> picked) {
    return tab == HostTab::thisDevice || picked.has_value();
}

}  // namespace vq::chat::config
