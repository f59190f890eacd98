#pragma once
// RoomFolders: where a room's folder is on this device, making it when a room is made
// (or later, while no root was known), renaming a temporary folder once when the room
// gets its title, pointing a room at another folder, moving rooms with the room root,
// and the owner and member folders of a public host with their shares. It keeps the
// member folders it made; the rooms stay the store's (room_folders.cpp and
// user_folders.cpp have the rules).
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <optional>
#include <set>

#include "chat/folders/folder_hooks.h"

namespace vq::app {

class AppTime;

class RoomFolders {
  public:
    RoomFolders(RoomStore& store, AppTime& time, FolderHooks hooks)
        : store_(store), time_(time), hooks_(std::move(hooks)) {}

    std::optional<QString> localFolder(const QString& folder, const QString& roomId) const;
    QSet<QString> folderPaths() const;
    bool memberDirUnreachable() const;

    QCoro::Task<std::optional<QString>> createUnderRoot(QString roomId,
                                                        std::optional<QString> title,
                                                        QString dirLang = {});
    QCoro::Task<std::optional<QString>> createIn(QString root, QString roomId,
                                                 std::optional<QString> title, QString dirLang);
    QCoro::Task<std::optional<QString>> prepareUnder(QString roomId, QString parent);
    // A room's folder. In a member's store a room without one (another account brought it
    // in whole, and a folder never travels with a record) first gets one under the
    // member's folder, as a new room does; none when none could be made. Rooms of other
    // stores are left as they are.
    QCoro::Task<std::optional<QString>> ensureMemberRoomFolder(ThreadPtr room);
    QCoro::Task<int> attachPending();
    void attachPendingSoon();
    QCoro::Task<> renameOnce(ThreadPtr room, QString title);
    QCoro::Task<> flushPendingRename(ThreadPtr room);
    QCoro::Task<> renameShareFolder(QString oldFolder, QString newFolder);
    // The number of files copied from the old folder.
    QCoro::Task<qint64> setFolder(QString roomId, QString folder, bool migrate);
    QCoro::Task<qint64> migrationPreview(QString roomId, QString folder);
    QList<ThreadPtr> movableToNewRoot(const QString& oldRoot) const;
    // (moved, failed). A room whose folder holds the new root stays where it is (failed).
    QCoro::Task<QPair<int, int>> moveToNewRoot(QString oldRoot, QString newRoot);
    QCoro::Task<std::optional<QString>> ensureHostMemberDir(bool force = false);

    // Owner and member folders (user_folders.cpp).
    QCoro::Task<std::optional<QString>> ensureOwnerFolder();
    QCoro::Task<std::optional<QString>> ensureMemberFolder(qint64 accountId, QString email);
    // {"share", "path"}, or none.
    QCoro::Task<std::optional<Json>> memberDirShare(qint64 accountId, QString email);
    QCoro::Task<std::optional<QString>> myAiFolder();
    // Forgets the folders made for the store being left.
    void clear();

  private:
    ThreadPtr findRoom(const QString& id) const;
    QCoro::Task<> registerShare(QString path);
    bool renamable(const ChatThread& room) const;
    QCoro::Task<bool> tryRename(ThreadPtr room, QString title);
    QString folderToMigrate(const ChatThread& room);
    QCoro::Task<qint64> migrateFolder(QString from, QString to);
    QCoro::Task<> shareUserFolder(QString folder, std::set<qint64> accounts,
                                  QString origin = QStringLiteral("app"));
    QCoro::Task<> ensureUserFolders(QString folder, std::optional<qint64> guestAcct = {});
    QCoro::Task<> migrateLegacyAttachDir(QString folder, std::optional<qint64> guestAcct);
    QCoro::Task<> removeLegacyCloud(QString folder);

    RoomStore& store_;
    AppTime& time_;
    FolderHooks hooks_;
    QHash<qint64, QString> memberFolders_;
    std::optional<QString> ownerFolder_;
};

}  // namespace vq::app
