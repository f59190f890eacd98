#include "ui/home/app_devices_backend.h"

#include <QProcess>

#include <stdexcept>

#include "chat/chat_service.h"
#include "chat/folders/root_prefs.h"
#include "core/app_log.h"
#include "core/app_state.h"
#include "core/exit_switches.h"
#include "core/log_out.h"
#include "ui/folder_picker.h"
#include "ui/home/devices_texts.h"
#include "ui/home/home_texts.h"
#include "util/app_paths.h"
#include "util/signal_wait.h"

namespace vq::home {

namespace {

using namespace std::chrono_literals;

RegPhase regPhaseOf(app::RegistrationState s) {
    switch (s) {
        case app::RegistrationState::idle:
            return RegPhase::idle;
        case app::RegistrationState::registering:
            return RegPhase::registering;
        case app::RegistrationState::registered:
            return RegPhase::registered;
        case app::RegistrationState::error:
            return RegPhase::error;
    }
    return RegPhase::idle;
}

TunnelPhase tunnelPhaseOf(app::TunnelState s) {
    switch (s) {
        case app::TunnelState::notStarted:
            return TunnelPhase::notStarted;
        case app::TunnelState::starting:
            return TunnelPhase::starting;
        case app::TunnelState::active:
            return TunnelPhase::active;
        case app::TunnelState::error:
            return TunnelPhase::error;
        case app::TunnelState::serviceNotRunning:
            return TunnelPhase::serviceNotRunning;
    }
    return TunnelPhase::notStarted;
}

NetDevice netDeviceOf(const app::coordinator::RemoteDevice& d) {
    NetDevice n;
    n.vid = d.virtualId;
    n.name = d.deviceName;
    n.ipv4 = d.overlayAddress();
    n.lastSeenSecs = d.lastSeenAgoSecs;
    n.sharedFromAccount = d.sharedFromAccount;
    n.sharedFromEmail = d.sharedFromEmail;
    n.sharedCaps = d.sharedCapabilities;
    n.reachViaRoom = d.reachViaRoom();
    n.canBeExitNode = d.canBeExitNode();
    return n;
}

}  // namespace

QCoro::Task<bool> XdgRemoteDesktopOpener::open(QString text) {
    // Without a handler for rdp, xdg-open would hand the link to whatever takes unknown
    // schemes (often a browser) and report success; ask first.
    QProcess query;
    query.setProgram(QStringLiteral("xdg-mime"));
    query.setArguments({QStringLiteral("query"), QStringLiteral("default"),
                        QStringLiteral("x-scheme-handler/rdp")});
    query.start(QIODevice::ReadOnly);
    if (!co_await app::processStarted(query, 5s) || !co_await app::processFinished(query, 5s))
        co_return false;
    if (query.exitCode() != 0 || query.readAllStandardOutput().trimmed().isEmpty()) co_return false;
    co_return QProcess::startDetached(QStringLiteral("xdg-open"), {text});
}

AppDevicesBackend::AppDevicesBackend(app::MacosAppState& state, app::ChatService& chat, Hooks hooks,
                                     std::shared_ptr<RemoteDesktopOpener> opener, QObject* parent)
    : DevicesBackend(parent),
      state_(state),
      chat_(chat),
      hooks_(std::move(hooks)),
      opener_(std::move(opener)) {
    if (!opener_) opener_ = std::make_shared<XdgRemoteDesktopOpener>();
    QObject::connect(&state_, &app::MacosAppState::changed, this, &DevicesBackend::changed);
    QObject::connect(&chat_, &app::ChatService::changed, this, &DevicesBackend::changed);
    QObject::connect(&chat_.roomRoot(), &app::rooms::RoomRootPrefs::rootChanged, this,
                     &DevicesBackend::changed);
}

DevicesSnapshot AppDevicesBackend::snapshot() const {
    const auto& reg = state_.registration();
    const auto& tunnel = state_.tunnel();
    const auto& devices = state_.devices();
    DevicesSnapshot s;
    s.registration = regPhaseOf(reg.registrationState);
    s.tunnel = tunnelPhaseOf(tunnel.tunnelState);
    s.tunnelError = tunnel.tunnelError;
    s.errorMessage = reg.errorMessage;
    s.vid = reg.vid;
    s.overlayIpv4 = tunnel.myOverlayIpv4;
    s.tunnelAddress = tunnel.tunnelAddress.value_or(QString());
    s.deviceName = state_.hostname();
    s.email = reg.email.value_or(QString());
    for (const auto& d : devices.devices) s.devices.append(netDeviceOf(d));
    s.devicesLoaded = devices.devicesLoaded;
    s.vpnExitVid = tunnel.vpnExitVid;
    s.shareAsExitNode = tunnel.shareAsExitNode;
    s.statusLabel = state_.statusLabel();
    s.tunnelStatusLabel = state_.tunnelStatusLabel();
    s.isClient = chat_.isClient();
    s.projectsRoot = chat_.roomRoot().current();
    return s;
}

QCoro::Task<> AppDevicesBackend::connect() {
    co_await state_.connect();
}

QCoro::Task<> AppDevicesBackend::disconnect() {
    co_await state_.disconnect();
}

QCoro::Task<> AppDevicesBackend::registerDevice() {
    co_await state_.registerDevice();
}

void AppDevicesBackend::retryTunnel() {
    state_.retryTunnel();
}

QCoro::Task<> AppDevicesBackend::setVpnMode(std::optional<qint64> exitVid) {
    co_await app::setVpnModeOrThrow(state_, exitVid);
}

QCoro::Task<> AppDevicesBackend::setShareAsExitNode(bool on) {
    co_await app::setShareAsExitNodeOrThrow(state_, on);
}

void AppDevicesBackend::log(const QString& line) {
    app::AppLog::log(line);
}

QCoro::Task<bool> AppDevicesBackend::openRemoteDesktopUrl(QString text) {
    auto openTask = opener_->open(std::move(text));
    co_return co_await std::move(openTask);
}

QString AppDevicesBackend::supportDir() const {
    return app::appDir();
}

QCoro::Task<QString> AppDevicesBackend::pickFolder(QWidget* parent, QString start,
                                                   QString confirmText) {
    if (hooks_.pickFolder) co_return hooks_.pickFolder(parent, start, confirmText);
    auto ask = askForFolder(parent, {confirmText, start, QStringLiteral("ProjectsFolderPicker")});
    const std::optional<QString> chosen = co_await std::move(ask);
    co_return chosen.value_or(QString());
}

QString AppDevicesBackend::defaultProjectsRoot() const {
    return chat_.roomRoot().defaultRoot().value_or(QString());
}

QCoro::Task<> AppDevicesBackend::saveProjectsRoot(QString path) {
    const app::FileResult saved = chat_.roomRoot().save(path);
    if (!saved)
        throw std::runtime_error(
            home_texts::trArg(devices_texts::kRootNotSaved, saved.error()).toStdString());
    co_return;
}

QCoro::Task<int> AppDevicesBackend::reseedGuides() {
    auto task = chat_.reseedGuides();
    co_return co_await std::move(task);
}

QCoro::Task<QStringList> AppDevicesBackend::roomsMovableToNewRoot(QString oldRoot) {
    QStringList titles;
    for (const app::ThreadPtr& room : chat_.roomsMovableToNewRoot(oldRoot))
        titles.append(room->title);
    co_return titles;
}

QCoro::Task<std::pair<int, int>> AppDevicesBackend::moveRoomsToNewRoot(QString oldRoot,
                                                                       QString newRoot) {
    auto task = chat_.moveRoomsToNewRoot(std::move(oldRoot), std::move(newRoot));
    const QPair<int, int> counts = co_await std::move(task);
    co_return std::pair<int, int>(counts.first, counts.second);
}

void AppDevicesBackend::attachPendingRoomFolders() {
    chat_.attachPendingRoomFoldersSoon();
}

QCoro::Task<> AppDevicesBackend::logOut() {
    app::MacosAppState& state = state_;
    app::ChatService& chat = chat_;
    app::LogOutSteps steps;
    steps.stopExitRole = [&state] { return state.setShareAsExitNode(false); };
    steps.disconnect = [&state] { return state.disconnect(); };
    steps.clearRooms = [&chat] { return chat.clearForLogout(); };
    steps.endSession = [&state]() -> QCoro::Task<> {
        state.endSession();
        co_return;
    };
    steps.showLogin = hooks_.showLogin;
    steps.log = [](const QString& line) { app::AppLog::log(line); };
    auto runLogOutTask = app::runLogOut(QStringLiteral("settings"), std::move(steps));
    co_await std::move(runLogOutTask);
}

}  // namespace vq::home
