// Owner and member folders under the public host root: one per account that uses this
// device as its host, shared with that account (the owner's with nobody but the owner),
// each with its "My AI" folder. Two folders of an older layout are migrated on the way:
// "첨부" moves into "My AI" (with the stored threads' references rewritten) and the
// "Cloud" share goes (its files stay).
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "chat/folders/room_folders.h"
#include "chat/folders/room_paths.h"
#include "chat/folders/root_prefs.h"
#include "chat/places_port.h"
#include "chat/store_files.h"

namespace vq::app {

using namespace rooms;

namespace {

// Every member folder is also open to this id: it marks the share as a member folder,
// which goes to the sharing library with its bounds (FolderAclStore::kEveryMember).
constexpr qint64 kAllMembersId = 4294967295LL;

std::optional<PlaceShare> shareAt(ChatPlacesPort* places, const QString& folder) {
    if (!places) return std::nullopt;
    for (const auto& s : places->shares())
        if (samePath(s.path, folder)) return s;
    return std::nullopt;
}

// The path inside a JSON string, without the quotes: how thread files spell it.
QString jsonEscaped(const QString& path) {
    const std::string dumped = nlohmann::json(path.toStdString()).dump();
    return QString::fromStdString(dumped.substr(1, dumped.size() - 2));
}

}  // namespace

QCoro::Task<std::optional<QString>> RoomFolders::ensureOwnerFolder() {
    if (hooks_.isClient() || hooks_.guestStore()) co_return std::nullopt;
    const auto path = MemberFolder::pathFor(hooks_.publicHostRoot().current(), hooks_.email());
    if (!path) co_return std::nullopt;
    if (ownerFolder_ == path && QFileInfo(MemberFolder::myAiDirFor(*path)).isDir()) co_return path;
    if (!QDir().mkpath(*path)) {
        hooks_.log(QStringLiteral("R10 ⑧ owner folder ensure failed: cannot create ") + *path);
        co_return std::nullopt;
    }
    const QString folder = *path;
    const std::set<qint64> nobody;
    auto sharing = shareUserFolder(folder, nobody, QStringLiteral("user"));
    co_await std::move(sharing);
    co_await ensureUserFolders(*path);
    ownerFolder_ = path;
    co_return path;
}

QCoro::Task<std::optional<QString>> RoomFolders::ensureMemberFolder(qint64 accountId,
                                                                    QString email) {
    if (hooks_.isClient() || hooks_.guestStore() || accountId == 0) co_return std::nullopt;
    const auto path = MemberFolder::pathFor(hooks_.publicHostRoot().current(), email.trimmed());
    if (!path) co_return std::nullopt;
    if (memberFolders_.value(accountId) == *path && QFileInfo(*path).isDir()) co_return path;
    if (!QFileInfo(*path).isDir()) {
        if (!QDir().mkpath(*path)) {
            hooks_.log(QStringLiteral("§6bz-114 member folder ensure failed (") + email +
                       QStringLiteral("): cannot create ") + *path);
            co_return std::nullopt;
        }
        hooks_.log(QStringLiteral("§6bz-114 member folder created: ") + *path);
    }
    QDir().mkpath(MemberFolder::privateDirFor(*path));
    std::set<qint64> ids;
    ids.insert(accountId);
    ids.insert(kAllMembersId);
    co_await shareUserFolder(*path, ids);
    co_await ensureUserFolders(*path, accountId);
    memberFolders_.insert(accountId, *path);
    co_return path;
}

QCoro::Task<std::optional<Json>> RoomFolders::memberDirShare(qint64 accountId, QString email) {
    const auto path = co_await ensureMemberFolder(accountId, email);
    if (!path) co_return std::nullopt;
    QString name;
    if (const auto share = shareAt(hooks_.places(), *path)) name = share->name;
    if (name.isEmpty()) name = baseName(*path);
    Json out;
    out["share"] = name.toStdString();
    out["path"] = path->toStdString();
    co_return out;
}

QCoro::Task<> RoomFolders::shareUserFolder(QString folder, std::set<qint64> accounts,
                                           QString origin) {
    if (!hooks_.places()) co_return;
    auto existing = shareAt(hooks_.places(), folder);
    if (!existing || (origin == u"user" && existing->origin != u"user")) {
        try {
            co_await hooks_.places()->registerShare(folder, origin);
            co_await hooks_.places()->refreshShares();
            hooks_.log(QStringLiteral("R10 user folder shared: ") + folder);
        } catch (const std::exception& e) {
            hooks_.log(QStringLiteral("R10 user folder share failed (") + folder +
                       QStringLiteral("): ") + QString::fromUtf8(e.what()));
        }
        existing = shareAt(hooks_.places(), folder);
    }
    const QString name = existing && !existing->name.isEmpty() ? existing->name : baseName(folder);
    if (hooks_.places()->shareAccounts(name) != accounts) {
        hooks_.places()->setShareAccounts(name, accounts);
        co_await hooks_.places()->pushFolderAcl();
    }
}

QCoro::Task<> RoomFolders::ensureUserFolders(QString folder, std::optional<qint64> guestAcct) {
    if (!QDir().mkpath(MemberFolder::myAiDirFor(folder))) {
        hooks_.log(QStringLiteral("R10 ⑧ user folders ensure failed (") + folder +
                   QStringLiteral("): cannot create ") + MemberFolder::myAiDirFor(folder));
        co_return;
    }
    co_await migrateLegacyAttachDir(folder, guestAcct);
    co_await removeLegacyCloud(folder);
}

QCoro::Task<> RoomFolders::migrateLegacyAttachDir(QString folder, std::optional<qint64> guestAcct) {
    const QString old = MemberFolder::legacyAttachDirFor(folder);
    if (!QFileInfo(old).isDir()) co_return;
    const QString next = MemberFolder::myAiAttachDirFor(folder);
    if (QFileInfo::exists(next)) {
        hooks_.log(QStringLiteral("R10 ⑧ legacy attachments kept, target exists: ") + next);
        co_return;
    }
    // A guest store open in this run would write its threads back over the rewrite.
    if (guestAcct && hooks_.guestStoreOpen(*guestAcct)) {
        hooks_.log(QStringLiteral("R10 ⑧ legacy attachments move deferred, store open: ") + old);
        co_return;
    }
    if (!QDir().rename(old, next)) {
        hooks_.log(QStringLiteral("R10 ⑧ user folders ensure failed (") + folder +
                   QStringLiteral("): cannot move ") + old);
        co_return;
    }
    hooks_.log(QStringLiteral("R10 ⑧ legacy attachments moved: ") + old + QStringLiteral(" -> ") +
               next);
    const QString from = jsonEscaped(old + u'/');
    const QString to = jsonEscaped(next + u'/');
    const QString threadsDir =
        joinPath(MemberFolder::chatDirFor(folder), QStringLiteral("chat_threads"));
    if (!QFileInfo(threadsDir).isDir()) co_return;
    const QFileInfoList files =
        QDir(threadsDir).entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden);
    for (const QFileInfo& f : files) {
        if (f.isSymLink()) continue;
        const auto bytes = readStoreFile(f.filePath());
        if (!bytes) {
            hooks_.log(QStringLiteral("R10 ⑧ attachment path rewrite failed (") + f.filePath() +
                       QStringLiteral("): cannot read"));
            continue;
        }
        QString text = QString::fromUtf8(*bytes);
        if (!text.contains(from)) continue;
        text.replace(from, to);
        try {
            const QString file = f.filePath();
            const QByteArray bytes = text.toUtf8();
            co_await writeFileAtomic(file, bytes, time_);
        } catch (const std::exception& e) {
            hooks_.log(QStringLiteral("R10 ⑧ attachment path rewrite failed (") + f.filePath() +
                       QStringLiteral("): ") + QString::fromUtf8(e.what()));
        }
    }
}

QCoro::Task<> RoomFolders::removeLegacyCloud(QString folder) {
    const QString cloud = MemberFolder::legacyCloudDirFor(folder);
    const auto share = shareAt(hooks_.places(), cloud);
    if (share) {
        const QString name = share->name.isEmpty() ? baseName(cloud) : share->name;
        try {
            co_await hooks_.places()->removeShare(share->path);
        } catch (const std::exception& e) {
            hooks_.log(QStringLiteral("R10 ⑧ legacy cloud share remove failed (") + cloud +
                       QStringLiteral("): ") + QString::fromUtf8(e.what()));
        }
        if (!hooks_.places()->shareAccounts(name).empty()) {
            hooks_.places()->setShareAccounts(name, std::set<qint64>());
            co_await hooks_.places()->pushFolderAcl();
        }
        hooks_.log(QStringLiteral("R10 ⑧ legacy cloud share removed: ") + cloud +
                   QStringLiteral(" (") + name + u')');
    }
    QDir dir(cloud);
    if (dir.exists() &&
        dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System) &&
        QDir().rmdir(cloud))
        hooks_.log(QStringLiteral("R10 ⑧ empty legacy cloud folder deleted: ") + cloud);
}

QCoro::Task<std::optional<QString>> RoomFolders::myAiFolder() {
    if (hooks_.isClient()) co_return std::nullopt;
    if (hooks_.guestStore()) {
        const std::optional<QString> root = hooks_.guestStoreRoot();
        if (!root) co_return std::nullopt;
        const QString dir = MemberFolder::myAiDirFor(*root);
        if (!QDir().mkpath(dir)) co_return std::nullopt;
        co_return dir;
    }
    const auto owner = co_await ensureOwnerFolder();
    if (!owner) co_return std::nullopt;
    co_return MemberFolder::myAiDirFor(*owner);
}

void RoomFolders::clear() {
    memberFolders_.clear();
    ownerFolder_.reset();
}

}  // namespace vq::app
