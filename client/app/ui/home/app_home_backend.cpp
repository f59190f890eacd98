#include "ui/home/app_home_backend.h"

#include <stdexcept>

#include "chat/chat_service.h"
#include "core/app_log.h"
#include "core/app_state.h"
#include "core/url_opener.h"
#include "links/deep_link_handler.h"
#include "ui/chat/room_panel/panel_rules.h"
#include "ui/home/room_tree.h"
#include "util/app_paths.h"

namespace vq::home {

namespace {

ChatRole homeRole(app::ChatRole role) {
    switch (role) {
        case app::ChatRole::user:
            return ChatRole::user;
        case app::ChatRole::assistant:
            return ChatRole::assistant;
        case app::ChatRole::system:
            break;
    }
    return ChatRole::system;
}

// A thread of the service as the list and the shell show it.
HomeThread homeThreadOf(const app::ChatService& chat, const app::ChatThread& t) {
    HomeThread h;
    h.id = t.id;
    h.title = t.title;
    h.isRoom = t.isRoom;
    h.parentId = t.parentId.value_or(QString());
    h.guide = t.guide;
    h.updatedAt = t.updatedAt;
    h.lastHumanAt = t.humanAt;
    // A mirror holds the messages of the open room only; the list entry counts the rest.
    h.messageCount =
        t.messages.isEmpty() && t.hostMsgCount > 0 ? int(t.hostMsgCount) : int(t.messages.size());
    QList<HomeMessage> messages;
    messages.reserve(t.messages.size());
    for (const app::ChatMessage& m : t.messages) messages.append({homeRole(m.role), m.text});
    h.preview = previewText(messages, t.hostLastPreview, t.hostLastRole);
    h.pendingApprovals = int(t.approvals.size());
    h.folder = t.folder.value_or(QString());
    h.folderPinned = t.folderPinned;
    h.projectRoom = t.isProjectRoom();
    h.memberCount = chat::panel::memberCount(int(t.members.size()), int(t.membersN));
    h.guest = t.guestHostVid.has_value();
    h.hostLabel = t.guestHostName;
    h.hostReachable = !t.guestHostDown;
    h.guestRemoved = t.guestRemoved;
    h.guestRemovedAt = t.guestRemovedAt;
    h.owner = t.owner;
    h.busy = chat.isThreadBusy(t.id);
    h.working = h.busy;
    h.unseenDone = t.aiDone;
    return h;
}

}  // namespace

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
    for (const app::ThreadPtr& t : chat_.threads()) s.threads.append(homeThreadOf(chat_, *t));
    s.currentId = chat_.currentThreadId().value_or(QString());
    s.isClient = chat_.isClient();
    return s;
}

QCoro::Task<> AppHomeBackend::selectThread(QString id) {
    co_await chat_.selectThread(std::move(id));
}

QCoro::Task<> AppHomeBackend::newThread() {
    co_await chat_.newThread();
}

QCoro::Task<std::optional<QString>> AppHomeBackend::newRoom(std::optional<QString> name,
                                                            std::optional<QString> folder,
                                                            std::optional<QString> parentId) {
    const std::optional<QString> before = chat_.currentThreadId();
    co_await chat_.newRoom(std::move(name), std::move(folder), std::move(parentId));
    const std::optional<QString> now = chat_.currentThreadId();
    co_return now != before ? now : std::nullopt;
}

QCoro::Task<> AppHomeBackend::renameThread(QString id, QString title) {
    co_await chat_.renameThread(std::move(id), std::move(title));
}

QCoro::Task<> AppHomeBackend::deleteThread(QString id) {
    co_await chat_.deleteThread(std::move(id));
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
