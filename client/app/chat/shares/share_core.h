#pragma once
// What the chat room service needs of the device's folder shares: the share list, share
// registration, the folder access store (per-share account lists and per-file grants),
// the room share registry the core library reads, the push of the folder access to the
// core library, and the coordination server's room invitation tokens that let another
// account reach this device. The app core implements it; tests hand in a fake.
#include <QList>
#include <QString>

#include <optional>
#include <set>

#include <qcoro/qcorotask.h>

namespace vq::app {

struct LocalFolderShare {
    QString name;  // registered name; may be empty
    QString path;
    bool received = false;  // a share of another device
    QString origin;         // "user", "app"
};

struct RoomShareEntry {
    QString room;
    QString host;
    QString device;
    std::set<qint64> accounts;
    QString parent;
    bool operator==(const RoomShareEntry&) const = default;
};

class ChatShareCore {
  public:
    virtual ~ChatShareCore() = default;

    virtual QList<LocalFolderShare> shares() const = 0;
    virtual QCoro::Task<> refreshShares() = 0;
    // Registers `path` as an account share; throws with the reason when refused.
    virtual QCoro::Task<> registerShare(QString path, QString origin) = 0;
    virtual QCoro::Task<> removeShare(QString path) = 0;

    // The folder access store (loaded before any change).
    virtual void loadAcl() = 0;
    virtual std::set<qint64> allowedAccounts(const QString& share) const = 0;
    virtual void clearAllowed(const QString& share) = 0;
    virtual void addFileGrant(const QString& share, qint64 account, const QString& rel) = 0;
    virtual void removeFileGrants(qint64 account, const QList<QString>& keys) = 0;
    // "share/normalised rel", as the store keys a file.
    virtual QString fileKey(const QString& share, const QString& rel) const = 0;
    virtual QCoro::Task<> pushFolderAcl() = 0;

    // The room share registry; set answers whether the entry changed.
    virtual std::optional<RoomShareEntry> roomShare(const QString& name) const = 0;
    virtual bool setRoomShare(const QString& name, const RoomShareEntry& entry) = 0;
    virtual qint64 roomShareRevision() const = 0;

    // A single-use room invitation token (capabilities, this device, this account, the
    // room); none when the server gave none, throws on failure.
    virtual QCoro::Task<std::optional<QString>> issueRoomInviteToken(qint64 capabilities,
                                                                     qint64 sharedVid,
                                                                     qint64 ownerAccount,
                                                                     QString roomId) = 0;
    // False when the server gave nothing; throws on failure.
    virtual QCoro::Task<bool> redeemRoomInviteToken(qint64 granteeAccount, QString token) = 0;
};

}  // namespace vq::app
