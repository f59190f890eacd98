#include "tray/app_state_tray_backend.h"

#include <QWidget>

#include "core/app_state.h"
#include "core/exit_switches.h"
#include "core/url_opener.h"
#include "ui/vq_toast.h"
#include "util/app_paths.h"

namespace vq::app {

TrayState trayStateOf(const MacosAppState& s) {
    const auto& reg = s.registration();
    const auto& tunnel = s.tunnel();
    TrayState t;
    t.loggedIn = s.login().loggedIn;
    switch (tunnel.tunnelState) {
        case TunnelState::active:
            t.tunnel = TrayState::Tunnel::active;
            break;
        case TunnelState::starting:
            t.tunnel = TrayState::Tunnel::starting;
            break;
        default:
            t.tunnel = TrayState::Tunnel::stopped;
    }
    t.registering = reg.registrationState == RegistrationState::registering;
    t.tunnelAddress = tunnel.tunnelAddress.value_or(QString());
    t.vid = reg.vid;
    t.hostname = s.hostname();
    t.email = reg.email.value_or(QString());
    t.serving = tunnel.shareAsExitNode;
    t.vpnExitVid = tunnel.vpnExitVid;
    if (const auto exit = s.vpnExitDevice()) t.vpnExitName = exit->deviceName;
    for (const auto& d : s.exitCandidates()) t.exitCandidates.append({d.virtualId, d.deviceName});
    return t;
}

AppStateTrayBackend::AppStateTrayBackend(MacosAppState& state, WindowHooks hooks,
                                         std::shared_ptr<UrlOpener> opener)
    : state_(state), hooks_(std::move(hooks)), opener_(std::move(opener)) {
    if (!opener_) opener_ = std::make_shared<DesktopUrlOpener>();
}

TrayState AppStateTrayBackend::state() const {
    return trayStateOf(state_);
}

QCoro::Task<> AppStateTrayBackend::connect() {
    return state_.connect();
}

QCoro::Task<> AppStateTrayBackend::disconnect() {
    return state_.disconnect();
}

QCoro::Task<> AppStateTrayBackend::setVpnMode(std::optional<qint64> exitVid) {
    return setVpnModeOrThrow(state_, exitVid);
}

QCoro::Task<> AppStateTrayBackend::setShareAsExitNode(bool on) {
    return setShareAsExitNodeOrThrow(state_, on);
}

QCoro::Task<> AppStateTrayBackend::endSession() {
    state_.endSession();
    co_return;
}

void AppStateTrayBackend::showWindow() {
    if (hooks_.showWindow) hooks_.showWindow();
}

bool AppStateTrayBackend::toastFailure(const QString& reason, bool raise) {
    QWidget* window = hooks_.window ? hooks_.window() : nullptr;
    if (!window) return false;
    if (raise) showWindow();
    if (!window->isVisible() || window->isMinimized()) return false;
    return vqToast(window, reason, true);
}

void AppStateTrayBackend::showLoginWindow() {
    if (hooks_.showLoginWindow) hooks_.showLoginWindow();
}

void AppStateTrayBackend::openAdminConsole() {
    opener_->open(QUrl(coordinatorOrigin() + QStringLiteral("/console")));
}

void AppStateTrayBackend::quit() {
    if (hooks_.quit) hooks_.quit();
}

}  // namespace vq::app
