#include "ui/home/memory_devices_backend.h"

namespace vq::home {

MemoryDevicesBackend::MemoryDevicesBackend(QString supportDir, QObject* parent)
    : DevicesBackend(parent), supportDir_(std::move(supportDir)) {
    state_.deviceName = QStringLiteral("studio-linux");
    state_.statusLabel = QStringLiteral("Not registered");
    state_.tunnelStatusLabel = QStringLiteral("Network adapter not created");
}

QCoro::Task<> MemoryDevicesBackend::hook(QString name) {
    calls << name;
    // A copy: the coroutine the hook starts refers to its closure until it ends, while
    // the table may take a new hook for the name, or grow, in the meantime.
    const std::function<QCoro::Task<>()> held = hooks.value(name);
    if (held) co_await held();
}

QCoro::Task<> MemoryDevicesBackend::connect() {
    state_.tunnel = TunnelPhase::starting;
    notify();
    try {
        auto hookTask = hook(QStringLiteral("connect"));
        co_await std::move(hookTask);
    } catch (...) {
        state_.tunnel = TunnelPhase::notStarted;
        notify();
        throw;
    }
    // A hook may have ended the start its own way (an error, an unreachable daemon).
    if (state_.tunnel == TunnelPhase::starting) {
        state_.tunnel = TunnelPhase::active;
        state_.tunnelError.reset();
        if (state_.tunnelAddress.isEmpty()) state_.tunnelAddress = state_.overlayIpv4;
    }
    notify();
}

QCoro::Task<> MemoryDevicesBackend::disconnect() {
    auto hookTask = hook(QStringLiteral("disconnect"));
    co_await std::move(hookTask);
    state_.tunnel = TunnelPhase::notStarted;
    state_.vpnExitVid.reset();
    notify();
}

QCoro::Task<> MemoryDevicesBackend::registerDevice() {
    state_.registration = RegPhase::registering;
    notify();
    auto hookTask = hook(QStringLiteral("registerDevice"));
    co_await std::move(hookTask);
    state_.registration = RegPhase::registered;
    if (!state_.vid) state_.vid = 0x4A0107;
    notify();
}

QCoro::Task<> MemoryDevicesBackend::setVpnMode(std::optional<qint64> exitVid) {
    auto hookTask = hook(QStringLiteral("setVpnMode"));
    co_await std::move(hookTask);
    state_.vpnExitVid = exitVid;
    notify();
}

QCoro::Task<> MemoryDevicesBackend::setShareAsExitNode(bool on) {
    auto hookTask = hook(QStringLiteral("setShareAsExitNode"));
    co_await std::move(hookTask);
    state_.shareAsExitNode = on;
    notify();
}

QCoro::Task<bool> MemoryDevicesBackend::openRemoteDesktopUrl(QString text) {
    openedUrls << text;
    co_return rdpHandler;
}

QCoro::Task<QString> MemoryDevicesBackend::pickFolder(QWidget*, QString start, QString) {
    calls << QStringLiteral("pickFolder");
    pickedFrom = start;
    co_return pickAnswer;
}

QCoro::Task<> MemoryDevicesBackend::saveProjectsRoot(QString path) {
    auto hookTask = hook(QStringLiteral("saveProjectsRoot"));
    co_await std::move(hookTask);
    state_.projectsRoot = path;
    notify();
}

QCoro::Task<int> MemoryDevicesBackend::reseedGuides() {
    auto hookTask = hook(QStringLiteral("reseedGuides"));
    co_await std::move(hookTask);
    co_return guidesToCreate;
}

QCoro::Task<QStringList> MemoryDevicesBackend::roomsMovableToNewRoot(QString) {
    auto hookTask = hook(QStringLiteral("roomsMovableToNewRoot"));
    co_await std::move(hookTask);
    // A copy: handing the member itself to co_return would move it out.
    co_return QStringList(movableRooms);
}

QCoro::Task<std::pair<int, int>> MemoryDevicesBackend::moveRoomsToNewRoot(QString, QString) {
    auto hookTask = hook(QStringLiteral("moveRoomsToNewRoot"));
    co_await std::move(hookTask);
    co_return moveResult;
}

QCoro::Task<> MemoryDevicesBackend::logOut() {
    auto hookTask = hook(QStringLiteral("logOut"));
    co_await std::move(hookTask);
    state_.shareAsExitNode = false;
    state_.tunnel = TunnelPhase::notStarted;
    state_.email.clear();
    notify();
}

}  // namespace vq::home
