#include "util/support_migration.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace vq::app {
namespace {

const QString kIdentityKey = QStringLiteral("vq_identity_key.bin");

int copyTree(const QString& from, const QString& to) {
    int copied = 0;
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo entry = it.fileInfo();
        const QString target = to + u'/' + path.mid(from.size() + 1);
        if (entry.isSymLink()) continue;
        if (entry.isDir()) {
            if (!QDir().mkpath(target)) return copied;
        } else if (entry.isFile()) {
            if (QFileInfo::exists(target)) continue;
            if (!QDir().mkpath(QFileInfo(target).path())) return copied;
            if (!QFile::copy(path, target)) return copied;
            ++copied;
        }
    }
    return copied;
}

}  // namespace

QString legacySupportDir(const QString& home) {
    if (home.isEmpty()) return QString();
    return home + QStringLiteral("/Library/Application Support/com.vqdax.flutterApp");
}

int migrateSupportDirIfNeeded(const QString& supportDir) {
    if (supportDir.isEmpty()) return 0;
    if (QFileInfo::exists(supportDir + u'/' + kIdentityKey)) return 0;
    const QString legacy = legacySupportDir(qEnvironmentVariable("HOME"));
    if (legacy.isEmpty() || !QFileInfo(legacy).isDir()) return 0;
    if (!QFileInfo::exists(legacy + u'/' + kIdentityKey)) return 0;
    if (!QDir().mkpath(supportDir)) return 0;
    // The directory iterator does not descend into linked directories, so a link in the
    // old tree cannot pull files from elsewhere into ours.
    return copyTree(QDir(legacy).absolutePath(), supportDir);
}

}  // namespace vq::app
