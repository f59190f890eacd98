// Room folders: where a room's folder is found on this device, making it when a room is
// made (or later, while no root was known), renaming a temporary folder once when the
// room gets its title, pointing a room at another folder, and moving rooms with the
// room root. Names and collision rules are those of folders/room_paths.h.
//
// A room's folder goes owed → temporary name → named; "pinned" when the user chose it:
//   owed ─attachPendingRoomFolders─▶ temporary ─first real title (once)─▶ named
//   any ─setRoomFolder─▶ pinned (never moved with the root)
// Copies and walks run off the event loop (QtConcurrent::run, awaited).
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "chat/folders/room_folders.h"
#include "chat/folders/room_paths.h"
#include "chat/folders/root_prefs.h"
#include "chat/host_periphery.h"
#include "chat/places_port.h"
#include "chat/room_api/room_api.h"
#include "chat/room_dirs.h"
#include "util/app_time.h"

namespace vq::app {

using namespace rooms;

namespace {

bool isDir(const QString& path) {
    return !path.isEmpty() && QFileInfo(path).isDir();
}

// Files only, links not followed.
qint64 countFiles(const QString& folder) {
    qint64 n = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isSymLink()) ++n;
    }
    return n;
}

struct CopyOutcome {
    qint64 copied = 0;
    QString error;
};

CopyOutcome copyOffLoop(const QString& from, const QString& to) {
    try {
        return {copyDirInto(from, to), {}};
    } catch (const std::exception& e) {
        return {0, QString::fromUtf8(e.what())};
    }
}

}  // namespace

ThreadPtr RoomFolders::findRoom(const QString& id) const {
    const ThreadPtr t = store_.find(id);
    return t && t->isRoom ? t : nullptr;
}

// ---- lookups

std::optional<QString> RoomFolders::localFolder(const QString& folder,
                                                const QString& roomId) const {
    // A guest room's folder is its bot folder, which guest rooms bring along; without
    // one there is nothing to work in here.
    if (hooks_.isGuestRoom(roomId)) return std::nullopt;
    const QString f = folder.trimmed();
    if (f.isEmpty()) return std::nullopt;
    if (isDir(f)) return f;
    // The folder came from another device or an older place: look for a folder of the
    // same name where this device keeps such folders. "." and ".." name no folder.
    const QString name = baseName(f);
    if (name.isEmpty() || name == u"." || name == u"..") return std::nullopt;
    QString home = qEnvironmentVariable("USERPROFILE");
    if (home.isEmpty()) home = qEnvironmentVariable("HOME");
    QStringList candidates;
    if (hooks_.places()) {
        if (const auto talk = hooks_.places()->talkRoot(); talk && !talk->isEmpty())
            candidates << *talk + u'/' + name;
        for (const auto& share : hooks_.places()->shares()) {
            if (share.path.isEmpty()) continue;
            if (baseName(share.path) == name) candidates << share.path;
            candidates << share.path + u'/' + name;
        }
    }
    if (!home.isEmpty())
        candidates << home + QStringLiteral("/Documents/") + name << home + u'/' + name;
    for (const QString& c : candidates)
        if (isDir(c)) return c;
    return std::nullopt;
}

QSet<QString> RoomFolders::folderPaths() const {
    QSet<QString> out;
    const QString root = normPath(hooks_.roomRoot().root().value_or(QString()).trimmed());
    for (const auto& t : store_.all()) {
        if (!t->isRoom || !t->folder || t->folder->trimmed().isEmpty()) continue;
        const QString n = normPath(*t->folder);
        if (n.isEmpty() || n == root) continue;
        out.insert(n);
        out.insert(normPath(roomShareDirPath(n)));
    }
    return out;
}

bool RoomFolders::memberDirUnreachable() const {
    return hooks_.borrowedEngine() && hooks_.memberMount() && hooks_.memberMount()->tried() &&
           hooks_.memberMount()->error() && !hooks_.memberMount()->path();
}

// ---- making folders

QCoro::Task<std::optional<QString>> RoomFolders::createUnderRoot(QString roomId,
                                                                 std::optional<QString> title,
                                                                 QString dirLang) {
    if (hooks_.isClient()) co_return std::nullopt;
    std::optional<QString> root;
    if (hooks_.guestStore()) {
        root = hooks_.guestStoreRoot();
    } else if (hooks_.borrowedEngine()) {
        root = co_await ensureHostMemberDir();
    } else {
        root = hooks_.roomRoot().current();
    }
    if (!root || root->isEmpty()) co_return std::nullopt;
    const QString base = *root;
    const std::optional<QString> made = co_await createIn(base, roomId, title, dirLang);
    co_return made;
}

QCoro::Task<std::optional<QString>> RoomFolders::createIn(QString root, QString roomId,
                                                          std::optional<QString> title,
                                                          QString dirLang) {
    if (hooks_.isClient() || root.trimmed().isEmpty()) co_return std::nullopt;
    const QString name = title && !isUnnamedRoomTitle(*title) ? sanitizeRoomDirName(*title, dirLang)
                                                              : tempRoomDirName(roomId, dirLang);
    const QString path = uniqueRoomDirPath(root, name);
    if (!QDir().mkpath(path)) {
        hooks_.log(QStringLiteral("room folder create failed under root: cannot create ") + path);
        co_return std::nullopt;
    }
    if (!hooks_.guestStore()) co_await registerShare(path);
    co_return path;
}

QCoro::Task<std::optional<QString>> RoomFolders::prepareUnder(QString roomId, QString parent) {
    const ThreadPtr room = findRoom(roomId);
    if (!room) co_return std::nullopt;
    std::optional<QString> title;
    if (room->onboarded && !isUnnamedRoomTitle(room->title)) title = room->title.trimmed();
    const QString lang = room->dirLang;
    const std::optional<QString> made = co_await createIn(parent, roomId, title, lang);
    co_return made;
}

QCoro::Task<> RoomFolders::registerShare(QString path) {
    if (!hooks_.places()) co_return;
    try {
        auto registering = hooks_.places()->registerShare(path, QStringLiteral("app"));
        co_await std::move(registering);
        co_await hooks_.places()->refreshShares();
    } catch (const std::exception& e) {
        hooks_.log(QStringLiteral("room folder share register failed: ") +
                   QString::fromUtf8(e.what()));
    }
}

QCoro::Task<std::optional<QString>> RoomFolders::ensureMemberRoomFolder(ThreadPtr room) {
    if (!room || !room->isRoom) co_return std::nullopt;
    const QString current = room->folder.value_or(QString()).trimmed();
    if (!current.isEmpty()) co_return current;
    if (!hooks_.guestStore() || hooks_.isClient()) co_return std::nullopt;
    std::optional<QString> title;
    if (room->onboarded && !isUnnamedRoomTitle(room->title)) title = room->title.trimmed();
    const std::optional<QString> made = co_await createUnderRoot(room->id, title, room->dirLang);
    if (!made) {
        hooks_.log(QStringLiteral("room folder for member room ") + room->id +
                   QStringLiteral(" could not be made under the member folder"));
        co_return std::nullopt;
    }
    auto editing = store_.edit(room, [&made](ChatThread& r) {
        r.folder = made;
        r.folderPending = false;
    });
    co_await std::move(editing);
    hooks_.log(QStringLiteral("room folder made for member room ") + room->id +
               QStringLiteral(": ") + *made);
    co_return made;
}

QCoro::Task<int> RoomFolders::attachPending() {
    if (hooks_.isClient()) co_return 0;
    int count = 0;
    QList<ThreadPtr> owed;
    for (const auto& t : store_.all())
        if (t->isRoom && t->folderPending && !hooks_.isMirrorOfRoom(*t) &&
            !hooks_.isGuestRoom(t->id))
            owed.append(t);
    for (const ThreadPtr& room : owed) {
        if (room->folder && !room->folder->isEmpty()) {
            auto writing = store_.write(room, [](ChatThread& r) { r.folderPending = false; });
            co_await std::move(writing);
            continue;
        }
        // No language given: a temporary name made here uses the Korean set.
        std::optional<QString> named;
        if (room->onboarded) named = room->title;
        const std::optional<QString> folder = co_await createUnderRoot(room->id, named);
        if (!folder) break;  // no root yet: the rest stay owed
        auto editing = store_.edit(room, [&](ChatThread& r) {
            r.folder = folder;
            r.folderPending = false;
        });
        co_await std::move(editing);
        ++count;
    }
    if (count > 0) hooks_.changed();

    QList<ThreadPtr> all;
    for (const auto& t : store_.all())
        if (!hooks_.isMirrorOfRoom(*t) && !hooks_.isGuestRoom(t->id)) all.append(t);
    for (const ThreadPtr& room : all) {
        if (room->folderRenamePending) {
            co_await flushPendingRename(room);
        } else if (room->onboarded && renamable(*room) && !isUnnamedRoomTitle(room->title)) {
            store_.amend(*room, [](ChatThread& r) { r.folderRenamePending = true; });
            co_await flushPendingRename(room);
        }
    }
    co_return count;
}

void RoomFolders::attachPendingSoon() {
    hooks_.detach([](RoomFolders* f) -> QCoro::Task<> {
        auto task = f->attachPending();
        co_await std::move(task);
    }(this));
}

// ---- the one rename

bool RoomFolders::renamable(const ChatThread& room) const {
    if (hooks_.isClient() || !room.isRoom || !room.folder || room.folder->isEmpty()) return false;
    if (!rooms::isTempRoomDirName(baseName(*room.folder))) return false;
    return !parentDir(*room.folder).isEmpty();
}

QCoro::Task<> RoomFolders::renameOnce(ThreadPtr room, QString title) {
    if (!renamable(*room)) co_return;
    const bool done = co_await tryRename(room, title);
    if (!done) store_.amend(*room, [](ChatThread& r) { r.folderRenamePending = true; });
}

QCoro::Task<> RoomFolders::flushPendingRename(ThreadPtr room) {
    if (!room->folderRenamePending) co_return;
    if (!renamable(*room)) {
        auto writing = store_.write(room, [](ChatThread& r) { r.folderRenamePending = false; });
        co_await std::move(writing);
        co_return;
    }
    // A resident engine works inside the folder; it goes first, forcibly.
    hooks_.dropResident(room->id);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const bool done = co_await tryRename(room, room->title);
        if (done) {
            auto writing = store_.write(room, [](ChatThread& r) { r.folderRenamePending = false; });
            co_await std::move(writing);
            hooks_.changed();
            co_return;
        }
        co_await time_.sleep(attempt * 200);
    }
    co_await store_.write(room);  // still pending: a later pass tries again
}

QCoro::Task<bool> RoomFolders::tryRename(ThreadPtr room, QString title) {
    const QString old = room->folder.value_or(QString());
    const QString parent = parentDir(old);
    if (!isDir(old)) co_return true;
    const QString target = uniqueRoomDirPath(parent, sanitizeRoomDirName(title, room->dirLang));
    if (target == old) co_return true;
    if (!QDir().rename(old, target)) {
        hooks_.log(QStringLiteral("room folder rename failed: cannot rename ") + old +
                   QStringLiteral(" to ") + target);
        co_return false;
    }
    store_.editUnsaved(*room, [&](ChatThread& r) {
        r.folder = target;
        r.folderRenamePending = false;
    });
    if (hooks_.places()) {
        try {
            co_await hooks_.places()->removeShare(old);
        } catch (const std::exception& e) {
            // The old share may never have been registered.
            hooks_.logFailure(QStringLiteral("room folder: the old share stays: ") + old +
                              QStringLiteral(": ") + QString::fromUtf8(e.what()));
        }
    }
    co_await renameShareFolder(old, target);
    co_await registerShare(target);
    auto resharing = hooks_.reshareMoved(room, old);
    co_await std::move(resharing);
    hooks_.log(QStringLiteral("room folder renamed: ") + old + QStringLiteral(" -> ") + target);
    co_return true;
}

QCoro::Task<> RoomFolders::renameShareFolder(QString oldFolder, QString newFolder) {
    const QString from = joinPath(newFolder, roomShareDirName(oldFolder));
    const QString to = roomShareDirPath(newFolder);
    if (samePath(from, to) || !isDir(from)) co_return;
    if (isDir(to)) {
        hooks_.log(QStringLiteral("§0d 7d room share folder both exist, left as-is: ") + from);
        co_return;
    }
    if (!QDir().rename(from, to)) {
        hooks_.log(QStringLiteral("§0d 7d room share folder rename failed (") + from +
                   QStringLiteral("): cannot rename to ") + to);
        co_return;
    }
    hooks_.log(QStringLiteral("§0d 7d room share folder renamed: ") + from +
               QStringLiteral(" -> ") + to);
    if (hooks_.places()) {
        try {
            const QString oldShare = joinPath(oldFolder, roomShareDirName(oldFolder));
            co_await hooks_.places()->removeShare(oldShare);
        } catch (const std::exception& e) {
            // The renamed folder is shared already; only the old name may linger.
            hooks_.logFailure(QStringLiteral("room share folder: the old share stays: ") + from +
                              QStringLiteral(": ") + QString::fromUtf8(e.what()));
        }
    }
}

// ---- another folder, another root

QString RoomFolders::folderToMigrate(const ChatThread& room) {
    // A room without a folder of its own keeps what this device's bot made for it in the
    // bot's folder: that moves to the chosen folder instead.
    const QString folder = room.folder.value_or(QString());
    return folder.isEmpty() ? hooks_.botFolder(room.id) : folder;
}

QCoro::Task<qint64> RoomFolders::setFolder(QString roomId, QString folder, bool migrate) {
    const ThreadPtr room = findRoom(roomId);
    if (!room) co_return 0;
    const QString trimmed = folder.trimmed();
    const std::optional<QString> chosen =
        trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    qint64 copied = 0;
    if (migrate && chosen) {
        const QString old = folderToMigrate(*room);
        if (!old.isEmpty() && old != *chosen) copied = co_await migrateFolder(old, *chosen);
    }
    auto editing = store_.edit(room, [&](ChatThread& r) {
        r.folder = chosen;
        r.folderPinned = chosen.has_value();
        r.folderPending = false;
    });
    co_await std::move(editing);
    if (chosen) co_await registerShare(*chosen);
    hooks_.changed();
    co_return copied;
}

QCoro::Task<qint64> RoomFolders::migrationPreview(QString roomId, QString folder) {
    const ThreadPtr room = findRoom(roomId);
    if (!room) co_return 0;
    const QString old = folderToMigrate(*room);
    const QString next = folder.trimmed();
    if (old.isEmpty() || next.isEmpty() || old == next || !isDir(old)) co_return 0;
    QFuture<qint64> counted = QtConcurrent::run(&countFiles, old);
    const qint64 n = co_await counted;
    co_return n;
}

QCoro::Task<qint64> RoomFolders::migrateFolder(QString from, QString to) {
    if (!isDir(from)) co_return 0;
    QFuture<CopyOutcome> copying = QtConcurrent::run(&copyOffLoop, from, to);
    const CopyOutcome outcome = co_await copying;
    if (!outcome.error.isEmpty()) {
        hooks_.log(QStringLiteral("room folder migrate failed (") + from + QStringLiteral("): ") +
                   outcome.error);
        co_return outcome.copied;
    }
    // The old folder stays beside, never deleted.
    QDir().rename(from, from + QStringLiteral(".bak-") + QString::number(time_.nowSecs()));
    co_return outcome.copied;
}

QList<ThreadPtr> RoomFolders::movableToNewRoot(const QString& oldRoot) const {
    QList<ThreadPtr> out;
    for (const auto& t : store_.all()) {
        if (!t->isRoom || t->folderPinned || hooks_.isMirrorOfRoom(*t) || hooks_.isGuestRoom(t->id))
            continue;
        const QString folder = t->folder.value_or(QString());
        if (!folder.isEmpty() && isUnder(folder, oldRoot)) out.append(t);
    }
    return out;
}

QCoro::Task<QPair<int, int>> RoomFolders::moveToNewRoot(QString oldRoot, QString newRoot) {
    int moved = 0, failed = 0;
    for (const ThreadPtr& room : movableToNewRoot(oldRoot)) {
        const QString folder = room->folder.value_or(QString());
        const QString target = uniqueRoomDirPath(newRoot, baseName(folder));
        QString error;
        if (samePath(folder, newRoot) || isUnder(newRoot, folder)) {
            // Its folder would have to go inside itself.
            error = QStringLiteral("the new root lies inside this folder");
        } else if (!QDir().mkpath(newRoot)) {
            error = QStringLiteral("cannot create ") + newRoot;
        } else if (!QDir().rename(folder, target)) {
            // Another file system (or a refused rename): copy, keep the old one beside.
            QFuture<CopyOutcome> copying = QtConcurrent::run(&copyOffLoop, folder, target);
            const CopyOutcome outcome = co_await copying;
            if (!outcome.error.isEmpty()) {
                error = outcome.error;
            } else if (!QDir().rename(folder, folder + QStringLiteral(".bak-") +
                                                  QString::number(time_.nowSecs()))) {
                error = QStringLiteral("copied, but the old folder could not be set aside");
            }
        }
        if (!error.isEmpty()) {
            hooks_.log(QStringLiteral("room folder move failed (") + folder +
                       QStringLiteral("): ") + error);
            ++failed;
            continue;
        }
        auto editing = store_.edit(room, [&](ChatThread& r) { r.folder = target; });
        co_await std::move(editing);
        co_await registerShare(target);
        ++moved;
    }
    if (moved > 0) hooks_.changed();
    co_return qMakePair(moved, failed);
}

// ---- the member folder on a host whose AI this device borrows

QCoro::Task<std::optional<QString>> RoomFolders::ensureHostMemberDir(bool force) {
    if (!hooks_.borrowedEngine() || hooks_.guestStore() || !hooks_.memberMount())
        co_return std::nullopt;
    HostMemberMount* mount = hooks_.memberMount();
    if (force) mount->reset();
    if (const auto p = mount->path(); p && isDir(*p)) co_return p;
    if (!force && mount->tried() && !mount->path()) co_return std::nullopt;
    const auto address = hooks_.hostAddress();
    if (!address || address->isEmpty()) {
        mount->markUnreachable(QStringLiteral("host address unknown"));
        co_return std::nullopt;
    }
    std::optional<HostMemberDirInfo> info;
    try {
        const room_api::HostRequest request = room_api::MemberDir{}.toRequest();
        auto call =
            hooks_.call(request.methodText(), request.target(), std::nullopt, std::nullopt, 20'000);
        const Json answer = co_await std::move(call);
        info = HostMemberDirInfo::fromJson(answer);
        if (!info) mount->markUnreachable(QStringLiteral("host answered without a share name"));
    } catch (const std::exception& e) {
        mount->markUnreachable(QString::fromUtf8(e.what()));
        hooks_.log(QStringLiteral("§6bz-121 /memberdir failed: ") + QString::fromUtf8(e.what()));
    }
    if (!info) {
        hooks_.changed();
        co_return std::nullopt;
    }
    const auto path = co_await mount->ensure(*address, *info);
    hooks_.changed();
    if (path) attachPendingSoon();
    co_return path;
}

}  // namespace vq::app
