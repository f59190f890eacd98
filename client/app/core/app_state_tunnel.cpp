// Tunnel control: starting and stopping the daemon's tunnel, the helper's version check
// and installation, the VPN exit of this device and its own exit role.
#include <QTcpSocket>

#include <stdexcept>

#include "core/app_state.h"
#include "core/app_texts.h"
#include "util/signal_wait.h"

namespace vq::app {

namespace sc = vq::app::service_client;
namespace co = vq::app::coordinator;
using namespace std::chrono;

namespace {

const char* kNotReachable = "helper daemon not reachable";

}  // namespace

void MacosAppState::applyStartAnswer(const sc::TunnelStartResult& r) {
    if (r.ok) {
        tunnelState = TunnelState::active;
        tunnelAddress = r.address;
    } else {
        tunnelState = TunnelState::error;
        tunnelError = r.error.value_or(QStringLiteral("start_tunnel failed"));
    }
}

QCoro::Task<> MacosAppState::ensureTunnelStarted(bool allowInstallPrompt) {
    if (!vid) co_return;
    const qint64 myVid = *vid;
    if (allowInstallPrompt) co_await ensureHelperUpToDate();
    if (myOverlayIpv4.isEmpty() && accountId) {
        const auto list = co_await co::fetchDevices(*accountId);
        if (list) {
            for (const auto& d : *list)
                if (d.virtualId == myVid && !d.ipv4.isEmpty()) {
                    myOverlayIpv4 = d.ipv4;
                    break;
                }
        }
    }
    tunnelState = TunnelState::starting;
    tunnelError.reset();
    // A (re)started daemon has an empty guest table: send the capabilities again.
    lastCapsSig.clear();
    notify();
    auto r = co_await sc::startTunnel(myOverlayIpv4, myVid);
    if (r) {
        applyStartAnswer(*r);
    } else if (r.error().kind == sc::ErrorKind::Socket) {
        bool installed = false;
        if (allowInstallPrompt) installed = co_await installHelper();
        if (installed) {
            auto again = co_await sc::startTunnel(myOverlayIpv4, myVid);
            if (again) {
                applyStartAnswer(*again);
            } else if (again.error().kind == sc::ErrorKind::Socket) {
                tunnelState = TunnelState::serviceNotRunning;
                tunnelError = QString::fromLatin1(kNotReachable);
            } else {
                tunnelState = TunnelState::error;
                tunnelError = again.error().message;
            }
        } else {
            tunnelState = TunnelState::serviceNotRunning;
            tunnelError = QString::fromLatin1(kNotReachable);
        }
    } else {
        tunnelState = TunnelState::error;
        tunnelError = r.error().message;
    }
    notify();
}

QCoro::Task<> MacosAppState::ensureHelperUpToDate() {
    if (helperChecked) co_return;
    const auto status = co_await sc::getStatus();
    if (!status) co_return;
    const qint64 version = status->serviceVersion;
    if (version == kExpectedHelperVersion) {
        if (helperUpdating) {
            helperUpdating = false;
            notify();
        }
        co_return;
    }
    helperChecked = true;
    helperUpdating = true;
    notify();
    coreLog(QStringLiteral("helper v%1 != expected v%2 → 관리자 창으로 교체 시도")
                .arg(version)
                .arg(kExpectedHelperVersion));
    const bool installed = co_await installHelper();
    if (installed) {
        for (int i = 0; i < 10; ++i) {
            const auto now = co_await sc::getStatus();
            if (now && now->serviceVersion == kExpectedHelperVersion) {
                helperUpdating = false;
                coreLog(QStringLiteral("helper 교체 완료 → v%1").arg(kExpectedHelperVersion));
                break;
            }
            if (i < 9) co_await opt_.sleep(milliseconds(500));
        }
    } else {
        coreLog(QStringLiteral("helper 교체 실패/취소 — v%1 그대로").arg(version));
    }
    notify();
}

QCoro::Task<bool> MacosAppState::probeDaemon() {
    QTcpSocket s;
    AnyOf wake;
    QObject::connect(&s, &QTcpSocket::connected, &wake, &AnyOf::fired);
    QObject::connect(&s, &QTcpSocket::errorOccurred, &wake, &AnyOf::fired);
    s.connectToHost(QHostAddress::LocalHost, sc::kDaemonPort);
    if (s.state() != QAbstractSocket::ConnectedState &&
        s.state() != QAbstractSocket::UnconnectedState)
        co_await waitAny(&wake, milliseconds(1000));
    const bool up = s.state() == QAbstractSocket::ConnectedState;
    s.abort();
    co_return up;
}

QCoro::Task<bool> MacosAppState::installHelper() {
    if (installInProgress) co_return false;
    installInProgress = true;
    bool ok = false;
    try {
        const bool ran = co_await opt_.installer->install();
        if (ran) {
            for (int i = 0; i < 12 && !ok; ++i) {
                co_await opt_.sleep(milliseconds(400));
                ok = co_await probeDaemon();
            }
        }
    } catch (...) {
        ok = false;
    }
    installInProgress = false;
    co_return ok;
}

QCoro::Task<> MacosAppState::disconnect() {
    const bool wasSyncing = syncTimerActive();
    if (syncTimer_) syncTimer_->stop();
    (void)co_await sc::setVpnConsume(std::nullopt);
    vpnExitVid.reset();
    auto r = co_await sc::stopTunnel();
    if (!r) {
        // The tunnel may still be up: keep its state fresh.
        if (wasSyncing) syncTimer_->start();
        notify();
        throw std::runtime_error(r.error().message.toStdString());
    }
    tunnelState = TunnelState::notStarted;
    tunnelAddress.reset();
    notify();
}

void MacosAppState::retryTunnel() {
    helperChecked = false;
    detach(ensureTunnelStarted(true));
}

QCoro::Task<> MacosAppState::setVpnMode(std::optional<qint64> exitVid) {
    auto r = co_await sc::setVpnConsume(exitVid);
    if (r) {
        vpnExitVid = exitVid;
        notify();
        co_return;
    }
    if (exitVid) {
        vpnExitVid.reset();
        errorMessage = vq::tr(texts::kVpnExitFailed);
        notify();
        co_return;
    }
    errorMessage = r.error().message;
    notify();
    throw std::runtime_error(r.error().message.toStdString());
}

QCoro::Task<> MacosAppState::setShareAsExitNode(bool on) {
    if (shareAsExitNode == on) co_return;
    shareAsExitNode = on;
    lastRegSignature.reset();
    notify();
    if (tunnelState == TunnelState::active) {
        auto r = co_await sc::setExitGateway(on);
        if (!r) {
            errorMessage = r.error().message;
            notify();
        }
    }
    co_await syncTick();
}

QList<co::RemoteDevice> MacosAppState::exitCandidates() const {
    QList<co::RemoteDevice> out;
    for (const auto& d : devices)
        if (d.canBeExitNode()) out.append(d);
    return out;
}

std::optional<co::RemoteDevice> MacosAppState::vpnExitDevice() const {
    if (!vpnExitVid) return std::nullopt;
    for (const auto& d : devices)
        if (d.virtualId == *vpnExitVid) return d;
    return std::nullopt;
}

QString MacosAppState::tunnelStatusLabel() const {
    switch (tunnelState) {
        case TunnelState::notStarted:
            return vq::tr(texts::kAdapterNotCreated);
        case TunnelState::starting:
            return vq::tr(texts::kAdapterCreating);
        case TunnelState::active:
            return vq::tr(texts::kAdapterActive) + tunnelAddress.value_or(QString()) + u')';
        case TunnelState::error:
            return vq::tr(texts::kErrorPrefix) + tunnelError.value_or(vq::tr(texts::kUnknown));
        case TunnelState::serviceNotRunning:
            return vq::tr(texts::kHelperNeedsInstall);
    }
    return {};
}

}  // namespace vq::app
