#include "ui/home/app_home_backend.h"

#include <algorithm>
#include <limits>

#include "chat/chat_service.h"
#include "chat/folders/root_prefs.h"
#include "chat/guides/guides.h"
#include "chat/mentions.h"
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

// A thread of the service as the list and the shell show it; `me` is the signed-in
// account's e-mail, whose unread mentions the list marks.
HomeThread homeThreadOf(const app::ChatService& chat, const app::ChatThread& t,
                        const std::optional<QString>& me) {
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
    // Another member's message in a room is no "Me:" line.
    const auto mine = [&me](const app::ChatMessage& m) {
        const QString sender = m.sender.value_or(QString()).trimmed();
        return sender.isEmpty() || (me && sender.compare(*me, Qt::CaseInsensitive) == 0);
    };
    for (const app::ChatMessage& m : t.messages)
        messages.append({homeRole(m.role), m.text, mine(m)});
    h.preview = previewText(messages, t.hostLastPreview, t.hostLastRole);
    h.pendingApprovals = int(t.approvals.size());
    h.folder = t.folder.value_or(QString());
    h.folderPinned = t.folderPinned;
    h.projectRoom = t.isProjectRoom();
    h.memberCount = chat::panel::memberCount(int(t.members.size()), int(t.membersN));
    h.guest = t.guestHostVid.has_value();
    if (h.guest) {
        // The host as this device knows it now: the device list's name before the one the
        // join recorded.
        h.hostLabel = chat.guestRoomHostLabel(t);
        h.hostReachable = !t.guestHostDown;
        h.hostLastSeen = t.guestHostOk;
        h.hostStoppedServing = t.guestPollFlag;
    }
    h.guestRemoved = t.guestRemoved;
    h.guestRemovedAt = t.guestRemovedAt;
    h.owner = t.owner;
    // Busy also while another device's AI works in the room (its live marks), done also
    // when the answer finished on the host.
    h.busy = chat.isThreadBusy(t.id) || !chat.aiLiveIn(t.id).isEmpty();
    h.working = h.busy || chat.isThreadWorking(t.id);
    h.unseenDone = t.aiDone || t.hostAiDone;
    h.unreadCount = int(std::min<qint64>(t.unreadCount(), std::numeric_limits<int>::max()));
    h.mentionsMe = app::rooms::unreadMentionsMe(t, me);
    return h;
}

RoomMovePlan homePlan(app::RoomMovePlan plan) {
    switch (plan) {
        case app::RoomMovePlan::move:
            return RoomMovePlan::move;
        case app::RoomMovePlan::treeOnly:
            return RoomMovePlan::treeOnly;
        case app::RoomMovePlan::denyNotRoom:
            return RoomMovePlan::denyNotRoom;
        case app::RoomMovePlan::denyGuest:
            return RoomMovePlan::denyGuest;
        case app::RoomMovePlan::denyHasKids:
            return RoomMovePlan::denyHasKids;
        case app::RoomMovePlan::denyBusy:
            return RoomMovePlan::denyBusy;
        case app::RoomMovePlan::denySelf:
            return RoomMovePlan::denySelf;
        case app::RoomMovePlan::denySameParent:
            return RoomMovePlan::denySameParent;
        case app::RoomMovePlan::denyDepth:
            return RoomMovePlan::denyDepth;
        case app::RoomMovePlan::denyPathTooLong:
            break;
    }
    return RoomMovePlan::denyPathTooLong;
}

JoinStage homeStage(app::JoinStage stage) {
    switch (stage) {
        case app::JoinStage::code:
            return JoinStage::code;
        case app::JoinStage::host:
            return JoinStage::host;
        case app::JoinStage::connect:
            return JoinStage::connect;
        case app::JoinStage::thread:
            return JoinStage::thread;
        case app::JoinStage::bot:
            break;
    }
    return JoinStage::bot;
}

JoinStep homeStep(const app::JoinStep& step) {
    JoinStep h;
    h.stage = homeStage(step.stage);
    if (!step.detail.isEmpty()) h.detail = step.detail;
    h.done = step.done;
    if (!step.retry.isEmpty()) h.retry = step.retry;
    return h;
}

}  // namespace

AppHomeBackend::AppHomeBackend(app::MacosAppState& state, app::ChatService& chat,
                               app::rooms::GuideActions& guides, app::DeepLinkHandler& links,
                               std::shared_ptr<app::UrlOpener> opener, QObject* parent)
    : HomeBackend(parent),
      state_(state),
      chat_(chat),
      guides_(guides),
      links_(links),
      opener_(std::move(opener)) {
    if (!opener_) opener_ = std::make_shared<app::DesktopUrlOpener>();
    connect(&state_, &app::MacosAppState::changed, this, &HomeBackend::changed);
    connect(&chat_, &app::ChatService::changed, this, &HomeBackend::changed);
    connect(&guides_, &app::rooms::GuideActions::tickChanged, this, &HomeBackend::guideActionTick);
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
    std::optional<QString> me;
    if (const QString email = chat_.selfEmail(); !email.isEmpty()) me = email;
    for (const app::ThreadPtr& t : chat_.threads()) s.threads.append(homeThreadOf(chat_, *t, me));
    s.currentId = chat_.currentThreadId().value_or(QString());
    s.isClient = chat_.isClient();
    s.hostMemberDir = chat_.config().borrowedEngine && chat_.memberMount() != nullptr;
    return s;
}

QCoro::Task<> AppHomeBackend::selectThread(QString id) {
    auto selectThreadTask = chat_.selectThread(std::move(id));
    co_await std::move(selectThreadTask);
}

QCoro::Task<> AppHomeBackend::newThread() {
    co_await chat_.newThread();
}

QCoro::Task<std::optional<QString>> AppHomeBackend::newRoom(std::optional<QString> name,
                                                            std::optional<QString> folder,
                                                            std::optional<QString> parentId) {
    const std::optional<QString> before = chat_.currentThreadId();
    auto newRoomTask = chat_.newRoom(std::move(name), std::move(folder), std::move(parentId));
    co_await std::move(newRoomTask);
    const std::optional<QString> now = chat_.currentThreadId();
    co_return now != before ? now : std::nullopt;
}

QCoro::Task<> AppHomeBackend::renameThread(QString id, QString title) {
    auto renameThreadTask = chat_.renameThread(std::move(id), std::move(title));
    co_await std::move(renameThreadTask);
}

QCoro::Task<> AppHomeBackend::deleteThread(QString id) {
    auto deleteThreadTask = chat_.deleteThread(std::move(id));
    co_await std::move(deleteThreadTask);
}

QCoro::Task<std::optional<RoomMoveQuote>> AppHomeBackend::quoteRoomMove(
    QString roomId, std::optional<QString> parentId) {
    if (!chat_.findThread(roomId)) co_return std::nullopt;
    auto task = chat_.quoteRoomMove(roomId, std::move(parentId));
    const app::RoomMoveQuote q = co_await std::move(task);
    RoomMoveQuote h;
    h.plan = homePlan(q.plan);
    h.fromPath = q.fromPath;
    h.toPath = q.toPath;
    h.fileCount = q.fileCount;
    h.byteCount = q.byteCount;
    h.longestPath = int(std::min<qint64>(q.longestPath, std::numeric_limits<int>::max()));
    h.pathLimit = q.pathLimit;
    h.fromParentTitle = q.fromParentTitle;
    h.toParentTitle = q.toParentTitle;
    co_return h;
}

QCoro::Task<RoomMovePlan> AppHomeBackend::moveRoomUnder(QString roomId,
                                                        std::optional<QString> parentId) {
    auto task = chat_.moveRoomUnder(std::move(roomId), std::move(parentId));
    const app::RoomMovePlan plan = co_await std::move(task);
    co_return homePlan(plan);
}

QCoro::Task<QString> AppHomeBackend::redeemInvite(QString code,
                                                  std::function<void(JoinStep)> onStep) {
    // The service may report the last stages after it returned (the room's fetch and this
    // device's bot): the sink is the dialog's, which checks that it is still there.
    app::JoinStepFn sink = [onStep = std::move(onStep)](const app::JoinStep& step) {
        if (onStep) onStep(homeStep(step));
    };
    auto task = chat_.redeemInvite(std::move(code), std::move(sink));
    co_return co_await std::move(task);
}

std::optional<QString> AppHomeBackend::takeJoinMemberWarning() {
    return chat_.takeJoinMemberWarning();
}

bool AppHomeBackend::consumeFirstGuideLaunch() {
    return chat_.consumeFirstGuideLaunch();
}

std::optional<QString> AppHomeBackend::takePendingGuideAction() {
    return guides_.take();
}

QCoro::Task<std::optional<QString>> AppHomeBackend::ensureHostMemberDir() {
    auto task = chat_.ensureHostMemberDir();
    co_return co_await std::move(task);
}

void AppHomeBackend::attachPendingRoomFolders() {
    chat_.attachPendingRoomFoldersSoon();
}

QCoro::Task<std::optional<QString>> AppHomeBackend::projectsRoot() {
    co_return chat_.roomRoot().current();
}

std::optional<RoomNameClash> AppHomeBackend::roomNameConflict(
    const QString& name, const std::optional<QString>& parentId) const {
    const app::ThreadPtr room = chat_.roomNameConflict(name, parentId);
    if (!room) return std::nullopt;
    std::optional<qint64> created;
    if (const auto at = app::roomCreatedAtFromId(room->id)) created = at->toMSecsSinceEpoch();
    return RoomNameClash{room->title, created};
}

void AppHomeBackend::log(const QString& line) {
    app::AppLog::log(line);
}

void AppHomeBackend::tryRedeemDeepLink() {
    links_.tryRedeem();
}

bool AppHomeBackend::openUrl(const QUrl& url) {
    return opener_->open(url);
}

QUrl AppHomeBackend::webConsoleUrl() const {
    return QUrl(app::coordinatorOrigin() + QStringLiteral("/console"));
}

QCoro::Task<QString> ChatInvites::redeemInvite(QString token) {
    auto task = chat_.redeemInvite(std::move(token));
    co_return co_await std::move(task);
}

std::optional<QString> ChatInvites::takeJoinMemberWarning() {
    return chat_.takeJoinMemberWarning();
}

}  // namespace vq::home
