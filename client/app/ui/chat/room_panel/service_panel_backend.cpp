#include "ui/chat/room_panel/service_panel_backend.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>

#include <stdexcept>

#include "ai/coop/coop_text.h"
#include "chat/chat_service.h"
#include "chat/mentions.h"
#include "chat/shares/room_shares.h"
#include "core/url_opener.h"
#include "i18n/tr.h"
#include "ui/chat/room_panel/coord_presence.h"
#include "ui/folder_picker.h"

namespace vq::chat::panel {

namespace {

[[noreturn]] void notJoined() {
    throw std::runtime_error(notJoinedText().toStdString());
}

app::RoomBot roomBot(const PanelBot& b) {
    app::RoomBot r;
    r.vid = b.vid;
    r.owner = b.owner;
    r.device = b.device;
    r.ai = b.ai;
    return r;
}

// The time of the room's last AI query or order, seconds; 0 when none.
qint64 lastQuerySecs(const app::ChatThread& room) {
    for (auto it = room.messages.crbegin(); it != room.messages.crend(); ++it) {
        const QString kind = it->kind.value_or(QString());
        if (kind == QLatin1String("ai_query") || kind == QLatin1String("ai_order")) return it->ts;
    }
    return 0;
}

}  // namespace

QString notJoinedText() {
    return vq::tr(QStringLiteral("이 기기에서는 아직 할 수 없습니다."),
                  QStringLiteral("Not available on this device yet."),
                  QStringLiteral("このデバイスではまだ利用できません。"),
                  QStringLiteral("此设备暂不支持该操作。"),
                  QStringLiteral("此裝置暫不支援該操作。"));
}

ServicePanelBackend::ServicePanelBackend(app::ChatService& service,
                                         app::coordinator::CoordinatorClient* coord, Hooks hooks,
                                         QObject* parent)
    : PanelBackend(parent), service_(service), coord_(coord), hooks_(std::move(hooks)) {
    connect(&service_, &app::ChatService::changed, this, &PanelBackend::changed);
}

PanelSnapshot ServicePanelBackend::snapshot() const {
    PanelSnapshot s;
    const app::ChatAppCore* core = service_.appCore();
    if (core) {
        s.myVid = core->vid().value_or(0);
        s.email = core->email();
        s.deviceName = core->hostname();
        s.accountId = core->accountId();
        s.devices = ownDevices(core->devices(), s.email);
    }
    s.isClient = service_.isClient();
    s.hostMemberDirUnreachable = service_.hostMemberDirUnreachable();
    s.mainAiVid = service_.config().remoteHostVid.value_or(s.myVid);

    const app::ThreadPtr t = service_.currentRoom();
    if (!t) return s;
    PanelRoom r;
    r.id = t->id;
    r.title = t->title;
    r.folder = t->folder.value_or(QString());
    r.members = t->members;
    r.displayNames = app::rooms::roomDisplayNames(t->members);
    for (const auto& b : t->bots) r.bots.append(PanelBot{b.vid, b.owner, b.device, b.ai});
    r.membersN = static_cast<int>(t->membersN);
    r.guestRemoved = t->guestRemoved;
    r.hostOnlyInvite = t->hostOnlyInvite;
    r.projectRoom = t->isProjectRoom();
    r.guestRoom = service_.isGuestRoom(t->id);
    r.hostDown = t->guestHostDown;
    r.hostNotServing = r.guestRoom && t->guestPollFlag;
    r.hostLastReachedSecs = t->guestHostOk;  // seconds, as the guest binding keeps it
    r.roomHostVid = service_.roomHostVidOf(*t);
    r.roomHostName = service_.roomHostName(*t);
    r.webShareUrl = app::roomShareWebUrl(service_, t);
    for (const auto& m : service_.aiLiveIn(t->id)) {
        PanelLiveMark mark;
        mark.vid = m.vid;
        mark.email = m.engine;  // the mark's key is the e-mail of the person whose AI works
        mark.device = m.device;
        mark.label = m.label;
        mark.background = m.flag;
        mark.since = m.firstSeen;
        r.live.append(mark);
    }
    // A room its host refuses collects no replies any more.
    r.queryPending = !r.hostRefuses() && hooks_.aiQueryPending && hooks_.aiQueryPending(t->id);
    r.lastQuerySecs = lastQuerySecs(*t);
    r.threadBusy = service_.isThreadBusy(t->id);
    s.room = r;
    return s;
}

bool ServicePanelBackend::hasRoom(const QString& roomId) const {
    return service_.findThread(roomId) != nullptr;
}

QString ServicePanelBackend::humanAiLabel(const QString& email) const {
    return app::humanAiLabel(email);
}

QString ServicePanelBackend::shortDisplayName(const QString& email) const {
    return app::rooms::shortDisplayName(email);
}

QString ServicePanelBackend::botDisplayName(const QString& owner, const QString& device) const {
    return app::rooms::botDisplayName(owner, device);
}

QCoro::Task<QMap<qint64, QString>> ServicePanelBackend::fetchRoomPresence(qint64 accountId,
                                                                          QString roomId,
                                                                          QList<qint64> vids) {
    if (!coord_) co_return QMap<qint64, QString>();
    auto roomPresenceTask = roomPresence(*coord_, accountId, std::move(roomId), std::move(vids));
    co_return co_await std::move(roomPresenceTask);
}

QCoro::Task<> ServicePanelBackend::addRoomBot(QString roomId, PanelBot bot) {
    if (!hooks_.addRoomBot) notJoined();
    auto addRoomBotTask = hooks_.addRoomBot(std::move(roomId), roomBot(bot));
    co_await std::move(addRoomBotTask);
}

QCoro::Task<> ServicePanelBackend::removeRoomBot(QString roomId, qint64 vid) {
    if (!hooks_.removeRoomBot) notJoined();
    auto removeRoomBotTask = hooks_.removeRoomBot(std::move(roomId), vid);
    co_await std::move(removeRoomBotTask);
}

QCoro::Task<> ServicePanelBackend::noteBotChange(QString roomId, QString actor, QString label,
                                                 bool added) {
    // Only a note in the room: without it the change itself still goes ahead.
    if (hooks_.noteBotChange) {
        auto noteBotChangeTask =
            hooks_.noteBotChange(std::move(roomId), std::move(actor), std::move(label), added);
        co_await std::move(noteBotChangeTask);
    }
}

QCoro::Task<> ServicePanelBackend::attachGuestBot(QString roomId) {
    if (!hooks_.attachGuestBot) notJoined();
    auto attachGuestBotTask = hooks_.attachGuestBot(std::move(roomId));
    co_await std::move(attachGuestBotTask);
}

QCoro::Task<> ServicePanelBackend::detachGuestBot(QString roomId) {
    if (!hooks_.detachGuestBot) notJoined();
    auto detachGuestBotTask = hooks_.detachGuestBot(std::move(roomId));
    co_await std::move(detachGuestBotTask);
}

QCoro::Task<> ServicePanelBackend::relayGuestRoomCall(QString roomId, QString method, QString path,
                                                      QJsonObject body) {
    const QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const app::Json json = app::Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    auto threadCallTask =
        service_.threadCall(std::move(roomId), std::move(method), std::move(path), json);
    co_await std::move(threadCallTask);
}

QCoro::Task<> ServicePanelBackend::selectThread(QString roomId) {
    auto selectThreadTask = service_.selectThread(std::move(roomId));
    co_await std::move(selectThreadTask);
}

QCoro::Task<bool> ServicePanelBackend::removeRoomMember(QString roomId, QString email) {
    if (!hooks_.removeRoomMember) notJoined();
    auto removeRoomMemberTask = hooks_.removeRoomMember(std::move(roomId), std::move(email));
    co_return co_await std::move(removeRoomMemberTask);
}

void ServicePanelBackend::stop(const QString& roomId) {
    if (hooks_.stop) hooks_.stop(roomId);
}

QCoro::Task<std::optional<QString>> ServicePanelBackend::prepareRoomFolderUnder(QString roomId,
                                                                                QString dir) {
    auto prepareRoomFolderUnderTask =
        service_.prepareRoomFolderUnder(std::move(roomId), std::move(dir));
    co_return co_await std::move(prepareRoomFolderUnderTask);
}

QCoro::Task<int> ServicePanelBackend::roomMigrationPreview(QString roomId, QString folder) {
    auto roomMigrationPreviewTask =
        service_.roomMigrationPreview(std::move(roomId), std::move(folder));
    const qint64 n = co_await std::move(roomMigrationPreviewTask);
    co_return static_cast<int>(std::min<qint64>(n, std::numeric_limits<int>::max()));
}

QCoro::Task<int> ServicePanelBackend::setRoomFolder(QString roomId, QString folder, bool move) {
    auto setRoomFolderTask = service_.setRoomFolder(std::move(roomId), std::move(folder), move);
    const qint64 n = co_await std::move(setRoomFolderTask);
    co_return static_cast<int>(std::min<qint64>(n, std::numeric_limits<int>::max()));
}

QCoro::Task<QList<InviteView>> ServicePanelBackend::fetchRoomInvites(QString roomId) {
    // The sheet lists what it is given: nothing to list until invitations are joined.
    if (!hooks_.fetchRoomInvites) co_return QList<InviteView>();
    auto fetchRoomInvitesTask = hooks_.fetchRoomInvites(std::move(roomId));
    co_return co_await std::move(fetchRoomInvitesTask);
}

QCoro::Task<InviteView> ServicePanelBackend::createRoomInvite(QString roomId) {
    if (!hooks_.createRoomInvite) notJoined();
    auto createRoomInviteTask = hooks_.createRoomInvite(std::move(roomId));
    co_return co_await std::move(createRoomInviteTask);
}

QCoro::Task<> ServicePanelBackend::revokeInvite(QString roomId, QString code) {
    if (!hooks_.revokeInvite) notJoined();
    auto revokeInviteTask = hooks_.revokeInvite(std::move(roomId), std::move(code));
    co_await std::move(revokeInviteTask);
}

QCoro::Task<std::optional<QString>> ServicePanelBackend::pickDirectory(QWidget* parent,
                                                                       QString confirmText) {
    if (hooks_.pickDirectory) return hooks_.pickDirectory(parent, std::move(confirmText));
    return askForFolder(parent, {std::move(confirmText)});
}

bool ServicePanelBackend::openUrl(const QUrl& url) {
    return hooks_.openUrl ? hooks_.openUrl(url) : app::DesktopUrlOpener().open(url);
}

void ServicePanelBackend::copyText(const QString& text) {
    if (hooks_.copyText) {
        hooks_.copyText(text);
        return;
    }
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

void ServicePanelBackend::log(const QString& line) {
    service_.log(line);
}

}  // namespace vq::chat::panel
