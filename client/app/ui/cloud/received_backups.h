#pragma once
// Backups that phones wrote into this device's shared folders, found by their layout:
// <share>/<device>/<category folder> or <share>/<owner>/<device>/<category folder>, a
// category folder named in English or in Korean. Only the local file system is read.
//
//   const QList<DeviceBackup> items = scanReceivedBackups(visibleShares, rooms);  // any thread

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

#include "i18n/tr.h"
#include "ui/cloud/cloud_rules.h"

namespace vq::app::cloud {

enum class BackupCategory { photo, video, audio, callRec, doc };

struct BackupCategoryInfo {
    BackupCategory category;
    const char* englishFolder;
    const char* koreanFolder;
    Texts label;
};
// In the order cards list them.
const QList<BackupCategoryInfo>& backupCategories();
QString categoryLabel(BackupCategory category);

struct DeviceBackup {
    QString path;       // the device folder
    QString label;      // its name, or owner + "/" + name
    QString shareName;  // the shared folder it was found in
    // Files per category found, in category order; a category folder that exists but
    // holds nothing counts 0.
    QList<QPair<BackupCategory, qint64>> counts;
    qint64 bytes = 0;
    std::optional<QDateTime> latest;
};

// One sending device folder, or none when it holds no category folder.
std::optional<DeviceBackup> summariseDeviceFolder(const QString& folder, const QString& shareName,
                                                  const QString& owner);
// Every share in order; newest arrival first (none last, in scan order).
QList<DeviceBackup> scanReceivedBackups(const QList<ShareFolder>& shares, const RoomFolders& rooms);

}  // namespace vq::app::cloud
