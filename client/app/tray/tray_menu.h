#pragma once
// The status-bar menu as data: what the tray icon shows for a state of the app, and
// the menu's items, turned into a QMenu only when the menu opens.
//
//   TrayState s = ...;                        // a snapshot of the application state
//   QList<TrayItem> items = buildTrayMenu(s, actions);
//   TrayIconRole icon = trayIconRole(s);      // gate > VPN > connected > not connected
//   QString tip = trayToolTip(s);             // VPN > gate > connected > disconnected

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace vq::app {

struct TrayExitCandidate {
    qint64 vid = 0;
    QString name;  // the device's name; empty when it has none
};

struct TrayState {
    enum class Tunnel { stopped, starting, active };
    bool loggedIn = false;
    Tunnel tunnel = Tunnel::stopped;
    bool registering = false;
    QString tunnelAddress;      // empty: not known
    std::optional<qint64> vid;  // this device's virtual id
    QString hostname;
    QString email;         // empty: not known
    bool serving = false;  // this device is a VPN gate
    std::optional<qint64> vpnExitVid;
    QString vpnExitName;  // the exit's device name when known
    QList<TrayExitCandidate> exitCandidates;
    bool connected() const { return tunnel == Tunnel::active; }
    bool consuming() const { return vpnExitVid.has_value(); }
};

// What the menu's items do.
struct TrayActions {
    std::function<void()> showLoginWindow;
    std::function<void()> showWindow;
    std::function<void()> toggleConnection;
    std::function<void(std::optional<qint64>)> setVpnMode;  // none: VPN off
    std::function<void()> toggleShareAsExit;
    std::function<void()> openAdminConsole;
    std::function<void()> logOut;
    std::function<void()> quit;
};

struct TrayItem {
    enum class Type { normal, separator, checkbox };
    QString key;
    Type type = Type::normal;
    QString label;
    bool checked = false;
    bool disabled = false;
    std::function<void()> action;  // empty: none
};

enum class TrayIconRole { gate, vpn, connected, notConnected };

QList<TrayItem> buildTrayMenu(const TrayState& state, const TrayActions& actions);
TrayIconRole trayIconRole(const TrayState& state);
QString trayToolTip(const TrayState& state);
// The icon's asset name as the log line names it ("IconServer.png", …).
QString trayIconAsset(TrayIconRole role);

}  // namespace vq::app
