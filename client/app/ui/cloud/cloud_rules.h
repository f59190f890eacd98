#pragma once
// The decisions of the My Cloud page, as plain functions: which shares it shows, which
// folders may not be shared, what a registration error means to the user, which
// devices are folder peers, what a device card says, who may be given access.
//
// Room folders belong to the chat room service; the page asks through RoomFolders, so
// the rules are tested without it (and run before it exists).

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <set>

#include "core/service_client.h"
#include "util/device_records.h"

namespace vq::app::cloud {

using coordinator::RemoteDevice;
using service_client::ShareFolder;

// What the page needs of the chat room service's room folders.
class RoomFolders {
  public:
    virtual ~RoomFolders() = default;
    // The known room folders, normalised (normPath).
    virtual QSet<QString> roomFolderPaths() const = 0;
    // A room's output share folder: "<room>/<room>-share".
    virtual bool isRoomSharePath(const QString& path) const = 0;
};

// No rooms known; room share folders told by their name alone. For pictures and benches
// that run no chat service: the app hands the cloud backend `ServiceRoomFolders`.
class PlainRoomFolders : public RoomFolders {
  public:
    QSet<QString> roomFolderPaths() const override { return {}; }
    bool isRoomSharePath(const QString& path) const override;
};

// Path helpers of the room folders: "\" becomes "/", trailing separators go.
QString normPath(const QString& path);
QString baseName(const QString& path);
QString parentDir(const QString& path);
QString joinPath(const QString& folder, const QString& name);
// "새_방-", "new_room-", "새 방-": a room folder still under its temporary name.
bool isTempRoomDirName(const QString& name);

// The folder's last segment is an e-mail address: the app manages it.
bool isAccountFolderPath(const QString& path);
// A share that sits among room folders without being one.
bool isGhostRoomShare(const QString& path, const RoomFolders& rooms);
// A ghost share still named as a new room: left over, removed by the page.
bool isSweepableGhostShare(const QString& path, const RoomFolders& rooms);
// The page's shares: not received, shared by the user here, no ghost.
QList<ShareFolder> visibleShares(const QList<ShareFolder>& shares, const RoomFolders& rooms);
QList<ShareFolder> nonReceivedShares(const QList<ShareFolder>& shares);

// A room's folder: known as one, holding its share folder (listed or on disk), or
// holding a room document ("main.md", "방문서.md").
bool isRoomFolderPath(const QString& path, const QList<ShareFolder>& shares,
                      const RoomFolders& rooms);
// Why the add form refuses a path, or none: a room's folder, or a folder among the room
// folders, whose share the page would hide.
std::optional<QString> unsharableReason(const QString& path, const QList<ShareFolder>& shares,
                                        const RoomFolders& rooms);
// A folder of this device by its path (not a server's share: "\\server\share",
// "//server/share", "smb://server/share").
bool isLocalFolderPath(const QString& path);
// The user's text for a registration error message; an "unreachable" folder of this
// device is told as missing, or as a file, when it is one.
QString shareErrorText(const QString& error, const QString& path);

// Seen within the last 45 s.
bool isOnline(const RemoteDevice& device);
// Has an overlay address other than ours, and is ours or shared with folder access.
bool isFolderPeer(const RemoteDevice& device, const QString& ownAddress);
// The hosts to ask for a device's shares: its ULA, then its dial address.
QStringList davHostsFor(const RemoteDevice& device);

// What a device card of the network-drive list says: `shares` none when the device
// never gave a list, `seen` whether it ever answered.
QString mountStatusText(bool online, const std::optional<QStringList>& shares, bool probedOnce,
                        bool seen);

// Accounts this device is shared with, from its share grants: id → e-mail, the first
// grant of an account winning, id 0 left out.
QMap<qint64, QString> accessSharers(const QList<coordinator::DeviceShareGrant>& grants);
// The account ids shown as chips: ascending, the all-accounts value left out.
inline constexpr qint64 kAllAccounts = 4294967295LL;
QList<qint64> chipAccounts(const std::set<qint64>& allowed);
// The e-mail the account is known by, else "Account #" + id.
QString accountLabel(qint64 id, const QMap<qint64, QString>& sharers);

}  // namespace vq::app::cloud
