#include "ui/cloud/cloud_rules.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

#include "i18n/tr.h"
#include "ui/cloud/cloud_texts.h"
#include "util/overlay_address.h"

namespace vq::app::cloud {

namespace ct = cloud_texts;

namespace {

constexpr qint64 kPeerOnlineSecs = 45;

QString stripTrailing(const QString& path) {
    QString p = path;
    while (p.endsWith(u'/') || p.endsWith(u'\\')) p.chop(1);
    return p;
}

qsizetype lastSeparator(const QString& p) {
    return std::max(p.lastIndexOf(u'/'), p.lastIndexOf(u'\\'));
}

bool isDir(const QString& path) {
    return QFileInfo(path).isDir();
}

}  // namespace

bool PlainRoomFolders::isRoomSharePath(const QString& path) const {
    const QString parent = parentDir(path);
    if (parent.isEmpty()) return false;
    const QString room = baseName(parent);
    return !room.isEmpty() && baseName(path) == room + QStringLiteral("-share");
}

QString normPath(const QString& path) {
    QString p = path;
    p.replace(u'\\', u'/');
    return stripTrailing(p);
}

QString baseName(const QString& path) {
    const QStringList parts = QString(path).replace(u'\\', u'/').split(u'/', Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

QString parentDir(const QString& path) {
    const QString p = stripTrailing(path);
    const qsizetype i = lastSeparator(p);
    return i < 0 ? QString() : p.left(i);
}

QString joinPath(const QString& folder, const QString& name) {
    return stripTrailing(folder) + u'/' + name;
}

bool isTempRoomDirName(const QString& name) {
    return name.startsWith(QStringLiteral("새_방-")) ||
           name.startsWith(QStringLiteral("new_room-")) ||
           name.startsWith(QStringLiteral("새 방-"));
}

bool isAccountFolderPath(const QString& path) {
    static const QRegularExpression email(
        QStringLiteral("^[^@\\s\\/]+@[^@\\s\\/]+\\.[A-Za-z]{2,}$"));
    return email.match(baseName(path)).hasMatch();
}

bool isGhostRoomShare(const QString& path, const RoomFolders& rooms) {
    const QSet<QString> known = rooms.roomFolderPaths();
    if (known.isEmpty()) return false;
    const QString p = normPath(path);
    if (known.contains(p)) return false;
    if (!isDir(path)) return false;
    const QString parent = normPath(parentDir(p));
    if (parent.isEmpty()) return false;
    for (const QString& room : known)
        if (normPath(parentDir(room)) == parent) return true;
    return false;
}

bool isSweepableGhostShare(const QString& path, const RoomFolders& rooms) {
    return isGhostRoomShare(path, rooms) && isTempRoomDirName(baseName(path));
}

QList<ShareFolder> nonReceivedShares(const QList<ShareFolder>& shares) {
    QList<ShareFolder> out;
    for (const auto& s : shares)
        if (!s.received) out.append(s);
    return out;
}

QList<ShareFolder> visibleShares(const QList<ShareFolder>& shares, const RoomFolders& rooms) {
    QList<ShareFolder> out;
    for (const auto& s : shares)
        if (!s.received && s.origin == u"user" && !isGhostRoomShare(s.path, rooms)) out.append(s);
    return out;
}

bool isRoomFolderPath(const QString& path, const QList<ShareFolder>& shares,
                      const RoomFolders& rooms) {
    const QString p = stripTrailing(path);
    if (p.isEmpty()) return false;
    if (rooms.roomFolderPaths().contains(normPath(p))) return true;
    const QString last = baseName(p);
    for (const auto& s : shares) {
        const QString parent = parentDir(s.path);
        if (normPath(parent) == normPath(p) &&
            baseName(s.path) == baseName(parent) + QStringLiteral("-share"))
            return true;
    }
    if (!last.isEmpty() && isDir(p + u'/' + last + QStringLiteral("-share"))) return true;
    if (QFileInfo::exists(p + QStringLiteral("/main.md"))) return true;
    return QFileInfo::exists(p + QStringLiteral("/방문서.md"));
}

std::optional<QString> unsharableReason(const QString& path, const QList<ShareFolder>& shares,
                                        const RoomFolders& rooms) {
    if (rooms.isRoomSharePath(path) || isRoomFolderPath(path, shares, rooms))
        return vq::tr(ct::kRoomFolderRefused);
    // The page hides a share among the room folders as a room's leftover: started here it
    // would be served with no card and no Stop.
    if (isGhostRoomShare(path, rooms))
        return vq::tr(ct::amongRoomFolders(normPath(parentDir(normPath(path)))));
    return std::nullopt;
}

bool isLocalFolderPath(const QString& path) {
    // "\\server\share", "//server/share" and "smb://…" name a server; "/…" a folder here.
    return path.startsWith(u'/') && !path.startsWith(QStringLiteral("//")) &&
           !path.contains(QStringLiteral("://"));
}

QString shareErrorText(const QString& error, const QString& path) {
    if (error.startsWith(QStringLiteral("need_credentials"))) return vq::tr(ct::kNasRefused);
    if (error.startsWith(QStringLiteral("drive_letter_not_visible")))
        return vq::tr(ct::driveLetterNotVisible(path));
    if (error.startsWith(QStringLiteral("unreachable"))) {
        // The core library answers "unreachable" for any folder it cannot open; for a
        // folder of this device the server and the NAS have nothing to do with it.
        if (isLocalFolderPath(path)) {
            const QFileInfo folder(path);
            if (!folder.exists()) return vq::tr(ct::folderMissing(path));
            if (!folder.isDir()) return vq::tr(ct::notAFolder(path));
        }
        return vq::tr(ct::serverUnreachable(error));
    }
    return vq::tr(ct::shareFailed(error));
}

bool isOnline(const RemoteDevice& device) {
    return device.lastSeenAgoSecs && *device.lastSeenAgoSecs <= kPeerOnlineSecs;
}

bool isFolderPeer(const RemoteDevice& device, const QString& ownAddress) {
    const QString address = device.overlayAddress();
    if (address.isEmpty() || address == ownAddress) return false;
    return !device.sharedFromAccount || (device.sharedCapabilities & 1) != 0;
}

QStringList davHostsFor(const RemoteDevice& device) {
    QStringList hosts;
    const QString ula = device.virtualId != 0 ? ulaForVid(device.virtualId) : QString();
    if (!ula.isEmpty()) hosts.append(ula);
    const QString dial = device.dialAddress();
    if (!dial.isEmpty() && dial != ula) hosts.append(dial);
    return hosts;
}

QString mountStatusText(bool online, const std::optional<QStringList>& shares, bool probedOnce,
                        bool seen) {
    if (!online) return vq::tr(ct::kMountOffline);
    if (!shares && !probedOnce) return vq::tr(ct::kMountChecking);
    if (!seen) return vq::tr(ct::kMountNoResponse);
    if (!shares || shares->isEmpty()) return vq::tr(ct::kMountNoShares);
    if (shares->size() == 1) return vq::tr(ct::oneSharedFolder(shares->first()));
    return vq::tr(ct::severalSharedFolders(*shares));
}

QMap<qint64, QString> accessSharers(const QList<coordinator::DeviceShareGrant>& grants) {
    QMap<qint64, QString> out;
    for (const auto& g : grants)
        if (g.granteeAccountId != 0 && !out.contains(g.granteeAccountId))
            out.insert(g.granteeAccountId, g.granteeEmail);
    return out;
}

QList<qint64> chipAccounts(const std::set<qint64>& allowed) {
    QList<qint64> out;
    for (qint64 id : allowed)
        if (id != kAllAccounts) out.append(id);
    return out;
}

QString accountLabel(qint64 id, const QMap<qint64, QString>& sharers) {
    const QString email = sharers.value(id);
    return email.isEmpty() ? vq::tr(ct::accountNumber(id)) : email;
}

}  // namespace vq::app::cloud
