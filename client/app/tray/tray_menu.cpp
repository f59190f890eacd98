#include "tray/tray_menu.h"

#include "tray/tray_texts.h"
#include "util/overlay_address.h"

namespace vq {
namespace tray_texts {

TextSet tipVpn(const QString& n) {
    return {QStringLiteral("corvane — VPN 모드 (경유: ") + n + u')',
            QStringLiteral("corvane — VPN mode (via ") + n + u')',
            QStringLiteral("corvane — VPN モード（経由: ") + n + u'）',
            QStringLiteral("corvane — VPN 模式（经由: ") + n + u'）',
            QStringLiteral("corvane — VPN 模式（經由: ") + n + u'）'};
}

TextSet vpnOnHeader(const QString& n) {
    return {QStringLiteral("VPN 모드: 켜짐 (경유: ") + n + u')',
            QStringLiteral("VPN mode: ON (via ") + n + u')',
            QStringLiteral("VPN モード: オン（経由: ") + n + u'）',
            QStringLiteral("VPN 模式: 开启（经由: ") + n + u'）',
            QStringLiteral("VPN 模式: 開啟（經由: ") + n + u'）'};
}

TextSet exitVia(const QString& n) {
    return {QStringLiteral("  ") + n + QStringLiteral("(으)로 나가기"),
            QStringLiteral("  Exit via ") + n,
            QStringLiteral("  ") + n + QStringLiteral(" 経由で出る"),
            QStringLiteral("  经由 ") + n + QStringLiteral(" 出口"),
            QStringLiteral("  經由 ") + n + QStringLiteral(" 出口")};
}

}  // namespace tray_texts

namespace app {
namespace {

using namespace tray_texts;
using Type = TrayItem::Type;

// The exit's name in the header and the tooltip: its device name, else its id in decimal.
QString exitName(const TrayState& s) {
    if (!s.vpnExitName.isEmpty()) return s.vpnExitName;
    return s.vpnExitVid ? QString::number(*s.vpnExitVid) : QString();
}

TrayItem item(const char* key, const QString& label, std::function<void()> action = {},
              bool disabled = false) {
    TrayItem i;
    i.key = QLatin1String(key);
    i.label = label;
    i.action = std::move(action);
    i.disabled = disabled;
    return i;
}

TrayItem checkbox(const QString& key, const QString& label, bool checked,
                  std::function<void()> action) {
    TrayItem i;
    i.key = key;
    i.type = Type::checkbox;
    i.label = label;
    i.checked = checked;
    i.action = std::move(action);
    return i;
}

TrayItem separator() {
    TrayItem i;
    i.type = Type::separator;
    return i;
}

QString languageLine() {
    return QStringLiteral("Language: ") +
           (useKorean() ? QStringLiteral("우리말") : QStringLiteral("English"));
}

QList<TrayItem> vpnModeItems(const TrayState& s, const TrayActions& a) {
    QList<TrayItem> items;
    QString header = s.consuming() ? tr(vpnOnHeader(exitName(s)))
                     : s.serving   ? tr(kVpnGateHeader)
                                   : tr(kVpnOffHeader);
    items << item("vpn_header", header, {}, true);
    items << checkbox(QStringLiteral("vpn_off"), tr(kVpnOff), !s.consuming(),
                      [a] { a.setVpnMode(std::nullopt); });
    if (s.exitCandidates.isEmpty()) {
        items << item("vpn_no_candidates", tr(kNoCandidates), {}, true);
    } else {
        for (const TrayExitCandidate& c : s.exitCandidates) {
            const QString name =
                c.name.isEmpty() ? QStringLiteral("device ") + QString::number(c.vid, 16) : c.name;
            const qint64 vid = c.vid;
            items << checkbox(QStringLiteral("vpn_exit_") + QString::number(vid), tr(exitVia(name)),
                              s.vpnExitVid == vid, [a, vid] { a.setVpnMode(vid); });
        }
    }
    items << checkbox(QStringLiteral("share_as_exit"), tr(kShareAsExit), s.serving,
                      [a] { a.toggleShareAsExit(); });
    if (s.serving) items << item("serving_note", tr(kServingNote), {}, true);
    return items;
}

}  // namespace

QList<TrayItem> buildTrayMenu(const TrayState& s, const TrayActions& a) {
    QList<TrayItem> items;
    if (!s.loggedIn) {
        items << item("login", tr(kLogIn), [a] { a.showLoginWindow(); }) << separator()
              << item("lang", languageLine(), {}, true)
              << item("quit", tr(kQuit), [a] { a.quit(); });
        return items;
    }
    const bool connected = s.connected();
    const bool connecting =
        !connected && (s.registering || s.tunnel == TrayState::Tunnel::starting);
    QString address = s.tunnelAddress;
    if (address.isEmpty() && s.vid) address = overlayAddressFor(*s.vid);
    const std::function<void()> toggle =
        connecting ? std::function<void()>() : [a] { a.toggleConnection(); };

    const QString status = connected    ? tr(kStatusConnected)
                           : connecting ? tr(kStatusConnecting)
                                        : tr(kStatusDisconnected);
    items << item("conn_status", status, toggle, connecting);
    QString device = s.hostname;
    if (connected && !address.isEmpty()) device += QStringLiteral("  |  ") + address;
    items << item("conn_device", device, toggle, connecting);
    items << separator();
    items << item("account_email", s.email.isEmpty() ? tr(kSignedIn) : s.email,
                  [a] { a.showWindow(); });
    items << item("admin_console", tr(kWebConsole), [a] { a.openAdminConsole(); });
    items << item("log_out", tr(kLogOut), [a] { a.logOut(); });
    items << separator();
    items << vpnModeItems(s, a);
    items << separator();
    items << item("lang", languageLine(), {}, true);
    items << item("quit", tr(kQuit), [a] { a.quit(); });
    return items;
}

TrayIconRole trayIconRole(const TrayState& s) {
    if (s.serving) return TrayIconRole::gate;
    if (s.consuming()) return TrayIconRole::vpn;
    if (s.connected()) return TrayIconRole::connected;
    return TrayIconRole::notConnected;
}

QString trayToolTip(const TrayState& s) {
    if (s.consuming()) return tr(tipVpn(exitName(s)));
    if (s.serving) return tr(kTipGate);
    if (s.connected()) return tr(kTipConnected);
    return tr(kTipDisconnected);
}

QString trayIconAsset(TrayIconRole role) {
    switch (role) {
        case TrayIconRole::gate:
            return QStringLiteral("IconServer.png");
        case TrayIconRole::vpn:
            return QStringLiteral("IconActiveV.png");
        case TrayIconRole::connected:
            return QStringLiteral("IconActive.png");
        case TrayIconRole::notConnected:
            break;
    }
    return QStringLiteral("IconTemplate.png");
}

}  // namespace app
}  // namespace vq
