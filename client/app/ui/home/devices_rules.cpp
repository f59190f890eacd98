#include "ui/home/devices_rules.h"

#include <QFile>
#include <QUrl>

#include <algorithm>

#include "ui/home/devices_texts.h"
#include "ui/home/home_texts.h"
#include "ui/live_marks_math.h"
#include "ui/vq_theme.h"
#include "util/overlay_address.h"
#include "vq/common/files.h"

namespace vq::home {

namespace dt = devices_texts;
using home_texts::trArg;

QString tunnelPhaseName(TunnelPhase phase) {
    switch (phase) {
        case TunnelPhase::notStarted:
            return QStringLiteral("TunnelState.notStarted");
        case TunnelPhase::starting:
            return QStringLiteral("TunnelState.starting");
        case TunnelPhase::active:
            return QStringLiteral("TunnelState.active");
        case TunnelPhase::error:
            return QStringLiteral("TunnelState.error");
        case TunnelPhase::serviceNotRunning:
            return QStringLiteral("TunnelState.serviceNotRunning");
    }
    return {};
}

QString regPhaseName(RegPhase phase) {
    switch (phase) {
        case RegPhase::idle:
            return QStringLiteral("RegistrationState.idle");
        case RegPhase::registering:
            return QStringLiteral("RegistrationState.registering");
        case RegPhase::registered:
            return QStringLiteral("RegistrationState.registered");
        case RegPhase::error:
            return QStringLiteral("RegistrationState.error");
    }
    return {};
}

// ---- a device

ConnState connState(const NetDevice& d) {
    return d.lastSeenSecs && *d.lastSeenSecs <= kConnectedWithinSecs ? ConnState::connected
                                                                     : ConnState::offline;
}

QString connLabel(ConnState state) {
    return vq::tr(state == ConnState::connected ? dt::kConnected : dt::kOffline);
}

QColor connColor(ConnState state) {
    return state == ConnState::connected ? QColor::fromRgba(marks::kLiveOrange)
                                         : VqColors::textMuted();
}

QString deviceLabel(const NetDevice& d) {
    if (!d.name.isEmpty()) return d.name;
    return trArg(dt::kDeviceHex, QString::number(d.vid, 16));
}

// ---- remote desktop

QString bracketed(const QString& address) {
    if (address.startsWith(u'[')) return address;
    return u'[' + address + u']';
}

QString remoteDesktopUrlText(const QString& address) {
    // encodeURIComponent: everything but letters, digits and - _ . ! ~ * ' ( ) is escaped.
    const QByteArray encoded = bracketed(address).toUtf8().toPercentEncoding("!~*'()");
    return QStringLiteral("rdp://full%20address=s:") + QString::fromLatin1(encoded);
}

// ---- the view's figures

DevicesModel devicesModel(const DevicesSnapshot& s) {
    DevicesModel m;
    m.registered = s.registration == RegPhase::registered;
    m.active = s.tunnel == TunnelPhase::active;
    m.ownAddress = !s.overlayIpv4.isEmpty() ? s.overlayIpv4 : s.tunnelAddress;
    m.ownIpv6 = s.vid ? app::ulaDisplayForVid(*s.vid) : QString();
    m.exitOn = s.vpnExitVid.has_value();
    m.gateOn = s.shareAsExitNode;
    for (const NetDevice& d : s.devices) {
        // The list may carry this device itself under its own address.
        if (!s.overlayIpv4.isEmpty() && d.ipv4 == s.overlayIpv4) continue;
        if (!d.sharedFromAccount) {
            m.own.append(d);
            if (connState(d) == ConnState::connected) ++m.connectedCount;
        } else if (!d.reachViaRoom) {
            m.shared.append(d);
        }
        if (d.canBeExitNode) m.exitCandidates.append(d);
    }
    return m;
}

QList<TileSpec> summaryTiles(const DevicesModel& m) {
    using Tone = TileSpec::Tone;
    QList<TileSpec> tiles;

    TileSpec connection;
    connection.icon = QStringLiteral("connect");
    connection.label = vq::tr(dt::kConnectionTile);
    connection.value = vq::tr(m.active       ? dt::kConnected
                              : m.registered ? dt::kNotConnected
                                             : dt::kNotRegistered);
    connection.sub = vq::tr(m.exitOn ? dt::kViaVpn : dt::kDirect);
    connection.valueTone = m.active ? Tone::success : Tone::muted;
    connection.bar = m.active ? 1 : 0;
    connection.barTone = Tone::success;
    tiles.append(connection);

    TileSpec self;
    self.icon = QStringLiteral("desktop");
    self.label = vq::tr(dt::kThisDevice);
    self.value = m.ownIpv6.isEmpty() ? QStringLiteral("—") : m.ownIpv6;
    self.monospace = true;
    self.copyButton = !m.ownIpv6.isEmpty();
    tiles.append(self);

    TileSpec devices;
    devices.icon = QStringLiteral("member");
    devices.label = vq::tr(dt::kAccountDevices);
    devices.value = QString::number(m.connectedCount);
    devices.sub = trArg(dt::kConnectedOf, QString::number(m.own.size()));
    devices.bar = m.own.isEmpty() ? 0 : double(m.connectedCount) / double(m.own.size());
    tiles.append(devices);

    TileSpec vpn;
    vpn.icon = QStringLiteral("open_external");
    vpn.label = vq::tr(dt::kVpnMode);
    vpn.value = vq::tr(m.exitOn ? dt::kOn : m.gateOn ? dt::kVpnGate : dt::kOff);
    if (!m.exitOn && !m.gateOn) vpn.sub = vq::tr(dt::kDirect);
    const bool vpnLive = m.exitOn || m.gateOn;
    vpn.valueTone = vpnLive ? Tone::live : Tone::muted;
    vpn.bar = vpnLive ? 1 : 0;
    vpn.barTone = Tone::live;
    tiles.append(vpn);
    return tiles;
}

QColor toneColor(TileSpec::Tone tone) {
    switch (tone) {
        case TileSpec::Tone::plain:
            return {};
        case TileSpec::Tone::success:
            return VqColors::success();
        case TileSpec::Tone::muted:
            return VqColors::textMuted();
        case TileSpec::Tone::live:
            return QColor::fromRgba(marks::kLiveOrange);
    }
    return {};
}

QList<VpnRow> vpnRows(const DevicesModel& m, const DevicesSnapshot& s,
                      std::optional<qint64> pendingExit) {
    QList<VpnRow> rows;
    rows.append({vq::tr(dt::kVpnOffDirect), !m.exitOn, pendingExit == -1, std::nullopt});
    for (const NetDevice& d : m.exitCandidates) {
        const bool pending = pendingExit == d.vid;
        rows.append({trArg(pending ? dt::kConnectingVia : dt::kExitVia, deviceLabel(d)),
                     s.vpnExitVid == d.vid, pending, d.vid});
    }
    return rows;
}

QString sharedChip(qint64 caps) {
    if (caps & kCapProjectAi) return vq::tr(dt::kChipProjectAi);
    if (caps & kCapRemote) return vq::tr(dt::kChipRemote);
    return vq::tr(dt::kChipShared);
}

QString newShareText(const NetDevice& d) {
    const QString sender = d.sharedFromEmail.isEmpty() ? vq::tr(dt::kSomeone) : d.sharedFromEmail;
    return trArg((d.sharedCaps & kCapRemote) ? dt::kNoticeRemote : dt::kNoticeShared, sender,
                 deviceLabel(d));
}

// ---- announced shares

QList<NetDevice> newShared(const QList<NetDevice>& shared,
                           const std::optional<QSet<qint64>>& seen) {
    QList<NetDevice> out;
    if (!seen) return out;
    for (const NetDevice& d : shared)
        if (!seen->contains(d.vid)) out.append(d);
    return out;
}

QSet<qint64> parseSeenShared(const QByteArray& bytes) {
    QSet<qint64> out;
    for (const QByteArray& raw : bytes.split('\n')) {
        bool ok = false;
        const qint64 vid = raw.trimmed().toLongLong(&ok);
        if (ok) out.insert(vid);
    }
    return out;
}

QByteArray seenSharedBytes(const QSet<qint64>& vids) {
    QList<qint64> sorted(vids.begin(), vids.end());
    std::sort(sorted.begin(), sorted.end());
    QByteArrayList lines;
    for (qint64 v : sorted) lines.append(QByteArray::number(v));
    return lines.join('\n');
}

std::optional<QSet<qint64>> loadSeenSharedVids(const QString& path) {
    QFile f(path);
    if (!f.exists()) return std::nullopt;
    if (!f.open(QIODevice::ReadOnly)) return QSet<qint64>();
    return parseSeenShared(f.readAll());
}

bool saveSeenSharedVids(const QString& path, const QSet<qint64>& vids) {
    const QByteArray bytes = seenSharedBytes(vids);
    return bool(vq::write_file_atomic(QFile::encodeName(path).toStdString(),
                                      std::string_view(bytes.constData(), bytes.size()), 0600));
}

SeenShares::SeenShares(QString path) : path_(std::move(path)) {}

bool SeenShares::update(const DevicesSnapshot& s) {
    if (!read_) {
        read_ = true;
        seen_ = loadSeenSharedVids(path_);
        if (seen_) return true;
    }
    if (seen_ || !s.devicesLoaded) return false;
    QSet<qint64> existing;
    for (const NetDevice& d : devicesModel(s).shared) existing.insert(d.vid);
    seen_ = existing;
    saveSeenSharedVids(path_, *seen_);
    return true;
}

void SeenShares::dismiss(const QList<NetDevice>& devices) {
    if (!seen_) seen_ = QSet<qint64>();
    for (const NetDevice& d : devices) seen_->insert(d.vid);
    saveSeenSharedVids(path_, *seen_);
}

}  // namespace vq::home
