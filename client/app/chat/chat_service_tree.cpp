// Moving a room under another room (or to the top). The quote gathers the facts and
// sizes the folder off the event loop before anything moves; the move then renames the
// folder in one step, or copies it where a rename cannot go (another file system) and
// keeps the old one beside it as "<folder>.bak-<unix seconds>". A failed folder move
// leaves the tree as it was.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "chat/chat_service.h"
#include "chat/room_dirs.h"

namespace vq::app {

namespace {

QString treeTrim(QString p) {
    while (p.size() > 1 && (p.endsWith(u'/') || p.endsWith(u'\\'))) p.chop(1);
    return p;
}

QString treeLastSegment(const QString& folder) {
    const QString p = treeTrim(folder);
    const qsizetype cut = std::max(p.lastIndexOf(u'/'), p.lastIndexOf(u'\\'));
    return p.mid(cut + 1);
}

QString treeParent(const QString& folder) {
    const QString p = treeTrim(folder);
    const qsizetype cut = std::max(p.lastIndexOf(u'/'), p.lastIndexOf(u'\\'));
    return cut <= 0 ? QString() : p.left(cut);
}

QString treeJoin(const QString& base, const QString& name) {
    return treeTrim(base) + u'/' + name;
}

// The folder's new place, moved in one rename or else copied; throws with the reason.
QString moveFolder(const QString& from, const QString& toPath, qint64 nowSecs) {
    const QString target = uniqueRoomDirPath(treeParent(toPath), treeLastSegment(toPath));
    if (!QDir().mkpath(treeParent(target)))
        throw CopyError("cannot create " + treeParent(target).toStdString());
    if (QDir().rename(from, target)) return target;
    copyDirInto(from, target);
    const QString aside = treeTrim(from) + QStringLiteral(".bak-") + QString::number(nowSecs);
    if (!QDir().rename(from, aside))
        throw CopyError("copied, but cannot set the old folder aside as " + aside.toStdString());
    return target;
}

// The new place, or "" and the reason: nothing may escape a worker thread.
std::pair<QString, QString> moveFolderOffLoop(QString from, QString to, qint64 nowSecs) {
    try {
        return {moveFolder(from, to, nowSecs), QString()};
    } catch (const std::exception& e) {
        return {QString(), QString::fromUtf8(e.what())};
    }
}

}  // namespace

QCoro::Task<RoomMoveQuote> ChatService::quoteRoomMove(QString roomId,
                                                      std::optional<QString> parentId) {
    RoomMoveQuote q;
    const ThreadPtr room = findThread(roomId);
    const ThreadPtr target = parentId ? findThread(*parentId) : nullptr;
    q.fromPath = room && room->folder ? *room->folder : QString();
    if (room && room->folder && !room->folder->isEmpty()) {
        QString base;
        if (parentId) {
            base = target && target->folder ? *target->folder : QString();
        } else {
            const auto root = hooks_->roomsRoot(*this);
            base = root && !root->isEmpty() ? *root : treeParent(*room->folder);
        }
        if (!base.isEmpty()) q.toPath = treeJoin(base, treeLastSegment(*room->folder));
    }
    FolderSize size;
    size.longestPath = q.fromPath.size();
    if (!q.fromPath.isEmpty()) {
        QFuture<FolderSize> measured = QtConcurrent::run(&measureFolder, q.fromPath);
        size = co_await measured;
    }
    q.fileCount = size.files;
    q.byteCount = size.bytes;
    q.longestPath = q.toPath.isEmpty() ? size.longestPath
                                       : size.longestPath + (q.toPath.size() - q.fromPath.size());

    // The room may have changed while its folder was measured: the facts are taken now.
    const ThreadPtr now = findThread(roomId);
    const ThreadPtr newParent = parentId ? findThread(*parentId) : nullptr;
    RoomMoveFacts f;
    f.roomIsRoom = now && now->isRoom;
    f.roomIsGuest = now && (isGuestRoom(roomId) || now->guestHostVid);
    f.targetIsSelf = parentId == roomId;
    f.roomHasKids = roomHasKids(roomId);
    f.sameParent = now && now->parentId == parentId;
    f.targetGiven = parentId.has_value();
    f.targetIsRoom = newParent && newParent->isRoom;
    f.targetDepth = parentId ? roomDepthOf(*parentId) : 0;
    f.roomWorking = isThreadWorking(roomId);
    f.folderPinned = now && now->folderPinned;
    f.longestPath = q.longestPath;
    q.plan = planRoomMove(f);
    if (now && now->parentId) {
        if (const ThreadPtr p = findThread(*now->parentId)) q.fromParentTitle = p->title;
    }
    if (newParent) q.toParentTitle = newParent->title;
    co_return q;
}

QCoro::Task<RoomMovePlan> ChatService::moveRoomUnder(QString roomId,
                                                     std::optional<QString> parentId) {
    // A client's tree is its host's: it moves there.
    if (isClient()) co_return RoomMovePlan::denyNotRoom;
    const RoomMoveQuote q = co_await quoteRoomMove(roomId, parentId);
    if (q.plan != RoomMovePlan::move && q.plan != RoomMovePlan::treeOnly) co_return q.plan;
    ThreadPtr room = findThread(roomId);
    if (!room) co_return RoomMovePlan::denyNotRoom;
    const QString parentText = parentId.value_or(QStringLiteral("-"));
    if (q.plan == RoomMovePlan::move && !q.fromPath.isEmpty()) {
        if (q.toPath.isEmpty()) co_return RoomMovePlan::denyNotRoom;
        const QString from = q.fromPath;
        const QString to = q.toPath;
        const qint64 nowSecs = secsNow();
        // Off the event loop: a copy across file systems may take long.
        QFuture<std::pair<QString, QString>> job =
            QtConcurrent::run(&moveFolderOffLoop, from, to, nowSecs);
        const auto [moved, failure] = co_await job;
        room = findThread(roomId);
        if (moved.isEmpty() || !room) {
            log(QStringLiteral("room move failed (") + from + QStringLiteral("): ") +
                (moved.isEmpty() ? failure : QStringLiteral("the room went away")));
            co_return RoomMovePlan::denyPathTooLong;
        }
        store_.amend(*room, [folder = moved](ChatThread& r) { r.folder = folder; });
        co_await hooks_->reshareMovedRoom(*this, room, from);
        log(QStringLiteral("room moved: ") + from + QStringLiteral(" -> ") + moved +
            QStringLiteral(" parent=") + parentText);
    }
    const QString oldParent = room->parentId.value_or(QStringLiteral("-"));
    auto editing = store_.edit(room, [&](ChatThread& r) { r.parentId = parentId; });
    co_await std::move(editing);
    log(QStringLiteral("room reparented: ") + roomId + u' ' + oldParent + QStringLiteral(" -> ") +
        parentText);
    notifyListeners();
    co_return q.plan;
}

}  // namespace vq::app
