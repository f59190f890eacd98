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
        setTunnelState(TunnelState::active);
        tunnelW().tunnelAddress = r.address;
    } else {
        setTunnelState(TunnelState::error);
        tunnelW().tunnelError = r.error.value_or(QStringLiteral("start_tunnel failed"));
    }
}

QCoro::Task<> MacosAppState::ensureTunnelStarted(bool allowInstallPrompt) {
    if (!registration_.vid) co_return;
    const qint64 myVid = *registration_.vid;
    if (allowInstallPrompt) co_await ensureHelperUpToDate();
    if (tunnel_.myOverlayIpv4.isEmpty() && registration_.accountId) {
        const auto list = co_await coordinator_.fetchDevices(*registration_.accountId);
        if (list) {
            for (const auto& d : *list)
                if (d.virtualId == myVid && !d.ipv4.isEmpty()) {
                    tunnelW().myOverlayIpv4 = d.ipv4;
                    break;
                }
        }
    }
    setTunnelState(TunnelState::starting);
    tunnelW().tunnelError.reset();
    // A (re)started daemon has an empty guest table: send the capabilities again.
    tick_.lastCapsSig.clear();
    notify();
    const QString overlay = tunnel_.myOverlayIpv4;
    auto r = co_await daemon_.startTunnel(overlay, myVid);
    if (r) {
        applyStartAnswer(*r);
    } else if (r.error().kind == sc::ErrorKind::Socket) {
        bool installed = false;
        if (allowInstallPrompt) installed = co_await installHelper();
        if (installed) {
            // The address as it is now: a tick may have learnt it meanwhile.
            const QString now = tunnel_.myOverlayIpv4;
            auto again = co_await daemon_.startTunnel(now, myVid);
            if (again) {
                applyStartAnswer(*again);
            } else if (again.error().kind == sc::ErrorKind::Socket) {
                setTunnelState(TunnelState::serviceNotRunning);
                tunnelW().tunnelError = QString::fromLatin1(kNotReachable);
            } else {
                setTunnelState(TunnelState::error);
                tunnelW().tunnelError = again.error().message;
            }
        } else {
            setTunnelState(TunnelState::serviceNotRunning);
            tunnelW().tunnelError = QString::fromLatin1(kNotReachable);
        }
    } else {
        setTunnelState(TunnelState::error);
        tunnelW().tunnelError = r.error().message;
    }
    notify();
}

QCoro::Task<> MacosAppState::ensureHelperUpToDate() {
    if (helper_.helperChecked) co_return;
    const auto status = co_await daemon_.getStatus();
    if (!status) co_return;
    const qint64 version = status->serviceVersion;
    if (version == kExpectedHelperVersion) {
        if (helper_.helperUpdating) {
            helperW().helperUpdating = false;
            notify();
        }
        co_return;
    }
    auto& h = helperW();
    h.helperChecked = true;
    h.helperUpdating = true;
    notify();
    coreLog(QStringLiteral("helper v%1 != expected v%2 → 관리자 창으로 교체 시도")
                .arg(version)
                .arg(kExpectedHelperVersion));
    const bool installed = co_await installHelper();
    if (installed) {
        for (int i = 0; i < 10; ++i) {
            const auto now = co_await daemon_.getStatus();
            if (now && now->serviceVersion == kExpectedHelperVersion) {
                helperW().helperUpdating = false;
                coreLog(QStringLiteral("helper 교체 완료 → v%1").arg(kExpectedHelperVersion));
                break;
            }
            if (i < 9) co_await time_.sleep(500);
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
    if (helper_.installInProgress) co_return false;
    helperW().installInProgress = true;
    bool ok = false;
    try {
        const bool ran = co_await opt_.installer->install();
        if (ran) {
            for (int i = 0; i < 12 && !ok; ++i) {
                co_await time_.sleep(400);
                ok = co_await probeDaemon();
            }
        }
    } catch (const std::exception& e) {
        // An installer that broke down is an installation that did not happen.
        coreLog(QStringLiteral("helper installation failed: ") + QString::fromUtf8(e.what()));
        ok = false;
    }
    helperW().installInProgress = false;
    co_return ok;
}

QCoro::Task<> MacosAppState::disconnect() {
    const bool wasSyncing = syncTimerActive();
    if (syncTimer_) syncTimer_->stop();
    (void)co_await daemon_.setVpnConsume(std::nullopt);
    tunnelW().vpnExitVid.reset();
    auto r = co_await daemon_.stopTunnel();
    if (!r) {
        // The tunnel may still be up: keep its state fresh.
        if (wasSyncing)
            syncTimer_ =
                time_.every(opt_.tickInterval.count(), this, [this] { detach(syncTick()); });
        notify();
        throw std::runtime_error(r.error().message.toStdString());
    }
    setTunnelState(TunnelState::notStarted);
    tunnelW().tunnelAddress.reset();
    notify();
}

void MacosAppState::retryTunnel() {
    helperW().helperChecked = false;
    detach(ensureTunnelStarted(true));
}

QCoro::Task<> MacosAppState::setVpnMode(std::optional<qint64> exitVid) {
    auto r = co_await daemon_.setVpnConsume(exitVid);
    if (r) {
        tunnelW().vpnExitVid = exitVid;
        notify();
        co_return;
    }
    if (exitVid) {
        tunnelW().vpnExitVid.reset();
        registrationW().errorMessage = vq::tr(texts::kVpnExitFailed);
        notify();
        co_return;
    }
    registrationW().errorMessage = r.error().message;
    notify();
    throw std::runtime_error(r.error().message.toStdString());
}

QCoro::Task<> MacosAppState::setShareAsExitNode(bool on) {
    auto switching = switchExitGate(on);
    (void)co_await std::move(switching);
}

QCoro::Task<std::optional<QString>> MacosAppState::switchExitGate(bool on) {
    if (tunnel_.shareAsExitNode == on) co_return std::nullopt;
    tunnelW().shareAsExitNode = on;
    tick_.lastRegSignature.reset();
    notify();
    std::optional<QString> refusal;
    if (tunnel_.tunnelState == TunnelState::active) {
        auto r = co_await daemon_.setExitGateway(on);
        if (!r) {
            refusal = r.error().message;
            registrationW().errorMessage = refusal;
            notify();
        }
    }
    co_await syncTick();
    co_return refusal;
}

QList<co::RemoteDevice> MacosAppState::exitCandidates() const {
    QList<co::RemoteDevice> out;
    for (const auto& d : devices_.devices)
        if (d.canBeExitNode()) out.append(d);
    return out;
}

std::optional<co::RemoteDevice> MacosAppState::vpnExitDevice() const {
    if (!tunnel_.vpnExitVid) return std::nullopt;
    for (const auto& d : devices_.devices)
        if (d.virtualId == *tunnel_.vpnExitVid) return d;
    return std::nullopt;
}

QString MacosAppState::tunnelStatusLabel() const {
    switch (tunnel_.tunnelState) {
        case TunnelState::notStarted:
            return vq::tr(texts::kAdapterNotCreated);
        case TunnelState::starting:
            return vq::tr(texts::kAdapterCreating);
        case TunnelState::active:
            return vq::tr(texts::kAdapterActive) + tunnel_.tunnelAddress.value_or(QString()) + u')';
        case TunnelState::error:
            return vq::tr(texts::kErrorPrefix) +
                   tunnel_.tunnelError.value_or(vq::tr(texts::kUnknown));
        case TunnelState::serviceNotRunning:
            return vq::tr(texts::kHelperNeedsInstall);
    }
    return {};
}

}  // namespace vq::app
