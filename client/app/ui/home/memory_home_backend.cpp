#include "ui/home/memory_home_backend.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <stdexcept>

#include "chat/folders/room_paths.h"
#include "i18n/tr.h"
#include "ui/home/room_tree.h"

namespace vq::home {

MemoryHomeBackend::MemoryHomeBackend(QObject* parent) : HomeBackend(parent) {}

HomeThread* MemoryHomeBackend::find(const QString& id) {
    for (HomeThread& t : state_.threads)
        if (t.id == id) return &t;
    return nullptr;
}

QCoro::Task<> MemoryHomeBackend::selectThread(QString id) {
    ++selects;
    state_.currentId = id;
    if (HomeThread* t = find(id)) {
        t->unseenDone = false;
        t->unreadCount = 0;
        t->mentionsMe = false;
    }
    emit changed();
    co_return;
}

QCoro::Task<> MemoryHomeBackend::newThread() {
    ++newThreads;
    HomeThread t;
    t.id = QStringLiteral("%1_chat%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(nextId_++);
    t.title = QStringLiteral("새 대화");
    t.updatedAt = QDateTime::currentSecsSinceEpoch();
    t.messageCount = 1;
    state_.threads.prepend(t);
    state_.currentId = t.id;
    emit changed();
    co_return;
}

QCoro::Task<std::optional<QString>> MemoryHomeBackend::newRoom(std::optional<QString> name,
                                                               std::optional<QString> folder,
                                                               std::optional<QString> parentId) {
    newRooms.append({name, folder, parentId});
    HomeThread t;
    t.id = QStringLiteral("%1_room%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(nextId_++);
    t.title = name.value_or(QStringLiteral("새 프로젝트"));
    t.isRoom = true;
    t.updatedAt = QDateTime::currentSecsSinceEpoch();
    if (parentId && find(*parentId)) t.parentId = *parentId;
    const QString dirName = app::rooms::sanitizeRoomDirName(t.title, useKorean() ? "ko" : "en");
    if (folder) {
        t.folder = app::rooms::joinPath(*folder, dirName);
        t.folderPinned = true;
    } else if (const HomeThread* parent = parentId ? find(*parentId) : nullptr;
               parent && !parent->folder.isEmpty()) {
        t.folder = app::rooms::joinPath(parent->folder, dirName);
    } else if (root) {
        t.folder = app::rooms::joinPath(*root, dirName);
    }
    if (!t.folder.isEmpty()) QDir().mkpath(t.folder);
    state_.threads.prepend(t);
    state_.currentId = t.id;
    emit changed();
    co_return t.id;
}

QCoro::Task<> MemoryHomeBackend::renameThread(QString id, QString title) {
    renamed.append({id, title});
    const QString trimmed = title.trimmed();
    if (HomeThread* t = find(id); t && !trimmed.isEmpty()) t->title = trimmed;
    emit changed();
    co_return;
}

QCoro::Task<> MemoryHomeBackend::deleteThread(QString id) {
    if (failingDeletes.contains(id))
        throw std::runtime_error("could not delete " + id.toStdString());
    deleted << id;
    state_.threads.removeIf([&](const HomeThread& t) { return t.id == id; });
    if (state_.currentId == id)
        state_.currentId = state_.threads.isEmpty() ? QString() : state_.threads.first().id;
    emit changed();
    co_return;
}

QCoro::Task<std::optional<RoomMoveQuote>> MemoryHomeBackend::quoteRoomMove(
    QString roomId, std::optional<QString> parentId) {
    const HomeThread* room = find(roomId);
    if (!room) co_return std::nullopt;
    RoomMoveQuote q;
    q.plan = canDropRoom(state_.threads, roomId, parentId).value_or(RoomMovePlan::denyNotRoom);
    q.fromPath = room->folder;
    const HomeThread* to = parentId ? find(*parentId) : nullptr;
    if (!room->folder.isEmpty()) {
        const QString base = to ? to->folder : root.value_or(QFileInfo(room->folder).path());
        if (!base.isEmpty())
            q.toPath = app::rooms::joinPath(base, QFileInfo(room->folder).fileName());
        int longest = static_cast<int>(q.fromPath.size());
        QDirIterator it(room->folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            longest = std::max(longest, static_cast<int>(path.size()));
            const QFileInfo info = it.fileInfo();
            if (info.isFile() && !info.isSymLink()) {
                ++q.fileCount;
                q.byteCount += info.size();
            }
        }
        q.longestPath = q.toPath.isEmpty()
                            ? longest
                            : longest + static_cast<int>(q.toPath.size() - q.fromPath.size());
        if (q.plan == RoomMovePlan::move && q.longestPath > q.pathLimit)
            q.plan = RoomMovePlan::denyPathTooLong;
    }
    if (!room->parentId.isEmpty())
        if (const HomeThread* from = find(room->parentId)) q.fromParentTitle = from->title;
    if (to) q.toParentTitle = to->title;
    co_return q;
}

QCoro::Task<RoomMovePlan> MemoryHomeBackend::moveRoomUnder(QString roomId,
                                                           std::optional<QString> parentId) {
    const std::optional<RoomMoveQuote> q = co_await quoteRoomMove(roomId, parentId);
    if (!q) co_return RoomMovePlan::denyNotRoom;
    if (q->plan != RoomMovePlan::move && q->plan != RoomMovePlan::treeOnly) co_return q->plan;
    HomeThread* room = find(roomId);
    if (!room) co_return RoomMovePlan::denyNotRoom;
    if (q->plan == RoomMovePlan::move && !q->fromPath.isEmpty()) {
        if (q->toPath.isEmpty()) co_return RoomMovePlan::denyNotRoom;
        QDir().mkpath(QFileInfo(q->toPath).path());
        if (!QDir().rename(q->fromPath, q->toPath)) co_return RoomMovePlan::denyPathTooLong;
        room->folder = q->toPath;
    }
    room->parentId = parentId.value_or(QString());
    emit changed();
    co_return q->plan;
}

QCoro::Task<QString> MemoryHomeBackend::redeemInvite(QString code,
                                                     std::function<void(JoinStep)> onStep) {
    if (!joinScript) throw std::runtime_error("This invite code is not valid.");
    co_await joinScript(code, onStep);
    // The script's room is the current one.
    const HomeThread* room = state_.current();
    co_return room && room->isRoom ? room->title : QString();
}

std::optional<QString> MemoryHomeBackend::takeJoinMemberWarning() {
    return std::exchange(joinWarning, std::nullopt);
}

bool MemoryHomeBackend::consumeFirstGuideLaunch() {
    return std::exchange(firstGuideLaunch, false);
}

std::optional<QString> MemoryHomeBackend::takePendingGuideAction() {
    return std::exchange(pendingGuideAction, std::nullopt);
}

void MemoryHomeBackend::requestGuideAction(const QString& action) {
    pendingGuideAction = action;
    emit guideActionTick();
}

QCoro::Task<std::optional<QString>> MemoryHomeBackend::ensureHostMemberDir() {
    co_return std::optional<QString>(memberDir);
}

QCoro::Task<std::optional<QString>> MemoryHomeBackend::projectsRoot() {
    co_return std::optional<QString>(root);
}

bool MemoryHomeBackend::openUrl(const QUrl& url) {
    opened << url;
    return openResult;
}

QUrl MemoryHomeBackend::webConsoleUrl() const {
    return QUrl(QStringLiteral("https://127.0.0.1:8443/console"));
}

QCoro::Task<QString> MemoryHomeBackend::pickFolder(QWidget* parent, QString confirmText) {
    if (realPicker) {
        auto ask = HomeBackend::pickFolder(parent, std::move(confirmText));
        co_return co_await std::move(ask);
    }
    QString folder = pickedFolder;
    co_return folder;
}

}  // namespace vq::home
