#include "ui/cloud/received_backups.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include "ui/cloud/cloud_format.h"
#include "ui/cloud/cloud_texts.h"

namespace vq::app::cloud {

namespace ct = cloud_texts;

namespace {

// Sub-folders, links not followed.
QStringList deviceSubfolders(const QString& path) {
    QStringList out;
    const QFileInfoList entries = QDir(path).entryInfoList(
        QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden, QDir::Unsorted);
    for (const QFileInfo& e : entries) out.append(e.filePath());
    return out;
}

}  // namespace

const QList<BackupCategoryInfo>& backupCategories() {
    static const QList<BackupCategoryInfo> list = {
        {BackupCategory::photo, "photo", "사진", ct::kCatPhoto},
        {BackupCategory::video, "video", "동영상", ct::kCatVideo},
        {BackupCategory::audio, "voice", "음성녹음", ct::kCatAudio},
        {BackupCategory::callRec, "callrec", "통화녹음", ct::kCatCallRec},
        {BackupCategory::doc, "docs", "문서", ct::kCatDoc},
    };
    return list;
}

QString categoryLabel(BackupCategory category) {
    for (const auto& c : backupCategories())
        if (c.category == category) return vq::tr(c.label);
    return {};
}

std::optional<DeviceBackup> summariseDeviceFolder(const QString& folder, const QString& shareName,
                                                  const QString& owner) {
    const QString name = baseName(folder);
    if (name.isEmpty()) return std::nullopt;
    DeviceBackup item;
    for (const auto& c : backupCategories()) {
        QStringList names{QString::fromUtf8(c.englishFolder)};
        if (QString::fromUtf8(c.koreanFolder) != names.first())
            names.append(QString::fromUtf8(c.koreanFolder));
        for (const QString& n : names) {
            const QString sub = folder + u'/' + n;
            if (!QFileInfo(sub).isDir()) continue;
            const DirStats stats = dirStats(sub);
            auto it = std::find_if(item.counts.begin(), item.counts.end(),
                                   [&](const auto& e) { return e.first == c.category; });
            if (it == item.counts.end())
                item.counts.append({c.category, stats.files});
            else
                it->second += stats.files;
            item.bytes += stats.bytes;
            if (stats.newest && (!item.latest || *stats.newest > *item.latest))
                item.latest = stats.newest;
        }
    }
    if (item.counts.isEmpty()) return std::nullopt;
    item.path = folder;
    item.shareName = shareName;
    item.label = owner.isEmpty() ? name : owner + u'/' + name;
    return item;
}

QList<DeviceBackup> scanReceivedBackups(const QList<ShareFolder>& shares,
                                        const RoomFolders& rooms) {
    auto isRoomDir = [&](const QString& path) {
        return rooms.isRoomSharePath(path) || isRoomFolderPath(path, shares, rooms);
    };
    QList<DeviceBackup> results;
    for (const auto& share : shares) {
        if (!QFileInfo(share.path).isDir()) continue;
        const QString shareName = share.name();
        for (const QString& entry : deviceSubfolders(share.path)) {
            if (isRoomDir(entry)) continue;
            if (auto item = summariseDeviceFolder(entry, shareName, QString())) {
                results.append(*item);
                continue;
            }
            const QString owner = baseName(entry);
            for (const QString& sub : deviceSubfolders(entry)) {
                if (isRoomDir(sub)) continue;
                if (auto item = summariseDeviceFolder(sub, shareName, owner)) results.append(*item);
            }
        }
    }
    const QDateTime oldest(QDate(1000, 1, 1), QTime(0, 0), Qt::UTC);
    std::stable_sort(results.begin(), results.end(), [&](const auto& a, const auto& b) {
        return a.latest.value_or(oldest) > b.latest.value_or(oldest);
    });
    return results;
}

}  // namespace vq::app::cloud
