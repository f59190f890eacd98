#include "ui/home/app_home_backend.h"

#include <stdexcept>

#include "chat/chat_service.h"
#include "core/app_log.h"
#include "core/app_state.h"
#include "core/url_opener.h"
#include "links/deep_link_handler.h"
#include "util/app_paths.h"

namespace vq::home {

AppHomeBackend::AppHomeBackend(app::MacosAppState& state, app::ChatService& chat,
                               std::shared_ptr<app::UrlOpener> opener, QObject* parent)
    : HomeBackend(parent), state_(state), chat_(chat), opener_(std::move(opener)) {
    if (!opener_) opener_ = std::make_shared<app::DesktopUrlOpener>();
    connect(&state_, &app::MacosAppState::changed, this, &HomeBackend::changed);
    connect(&chat_, &app::ChatService::changed, this, &HomeBackend::changed);
}

HomeSnapshot AppHomeBackend::snapshot() const {
    HomeSnapshot s;
    const auto& tunnel = state_.tunnel();
    s.tunnelActive = tunnel.tunnelState == app::TunnelState::active;
    s.deviceName = state_.hostname();
    s.overlayAddress = tunnel.myOverlayIpv4.isEmpty() ? tunnel.tunnelAddress.value_or(QString())
                                                      : tunnel.myOverlayIpv4;
    s.email = state_.registration().email.value_or(QString());
    s.notice = state_.deviceListLabel();
    return s;
}

QCoro::Task<> AppHomeBackend::selectThread(QString) {
    co_return;
}

QCoro::Task<> AppHomeBackend::newThread() {
    co_return;
}

QCoro::Task<std::optional<QString>> AppHomeBackend::newRoom(std::optional<QString>,
                                                            std::optional<QString>,
                                                            std::optional<QString>) {
    co_return std::nullopt;
}

QCoro::Task<> AppHomeBackend::renameThread(QString, QString) {
    co_return;
}

QCoro::Task<> AppHomeBackend::deleteThread(QString) {
    co_return;
}

QCoro::Task<std::optional<RoomMoveQuote>> AppHomeBackend::quoteRoomMove(QString,
                                                                        std::optional<QString>) {
    co_return std::nullopt;
}

QCoro::Task<RoomMovePlan> AppHomeBackend::moveRoomUnder(QString, std::optional<QString>) {
    co_return RoomMovePlan::denyNotRoom;
}

QCoro::Task<> AppHomeBackend::redeemInvite(QString, std::function<void(JoinStep)>) {
    throw std::runtime_error("Joining a room by code is not available in this build.");
    co_return;
}

std::optional<QString> AppHomeBackend::takeJoinMemberWarning() {
    return std::nullopt;
}

bool AppHomeBackend::consumeFirstGuideLaunch() {
    return false;
}

std::optional<QString> AppHomeBackend::takePendingGuideAction() {
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> AppHomeBackend::ensureHostMemberDir() {
    co_return std::nullopt;
}

void AppHomeBackend::attachPendingRoomFolders() {}

QCoro::Task<std::optional<QString>> AppHomeBackend::projectsRoot() {
    co_return std::nullopt;
}

void AppHomeBackend::log(const QString& line) {
    app::AppLog::log(line);
}

void AppHomeBackend::tryRedeemDeepLink() {
    app::DeepLinkHandler::instance().tryRedeem();
}

bool AppHomeBackend::openUrl(const QUrl& url) {
    return opener_->open(url);
}

QUrl AppHomeBackend::webConsoleUrl() const {
    return QUrl(app::coordinatorOrigin() + QStringLiteral("/console"));
}

}  // namespace vq::home
