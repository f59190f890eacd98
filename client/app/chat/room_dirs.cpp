#include "chat/room_dirs.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace vq::app {

FolderSize measureFolder(const QString& folder) {
    FolderSize out;
    out.longestPath = folder.size();
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.longestPath = std::max<qint64>(out.longestPath, path.size());
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || !info.isFile()) continue;
        ++out.files;
        out.bytes += std::max<qint64>(0, info.size());
    }
    return out;
}

QString uniqueRoomDirPath(const QString& parent, const QString& name) {
    QString base = parent;
    while (base.endsWith(u'/') || base.endsWith(u'\\')) base.chop(1);
    QString candidate = base + u'/' + name;
    for (int n = 2;; ++n) {
        if (!QFileInfo::exists(candidate)) return candidate;
        candidate = base + u'/' + name + u'-' + QString::number(n);
        if (n == 999) return candidate;
    }
}

qint64 copyDirInto(const QString& source, const QString& target) {
    if (!QDir().mkpath(target)) throw CopyError("cannot create " + target.toStdString());
    qint64 copied = 0;
    const QFileInfoList entries = QDir(source).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& e : entries) {
        const QString dest = target + u'/' + e.fileName();
        if (e.isSymLink()) continue;
        if (e.isDir()) {
            copied += copyDirInto(e.filePath(), dest);
        } else if (e.isFile()) {
            if (QFileInfo::exists(dest)) continue;
            if (!QFile::copy(e.filePath(), dest))
                throw CopyError("cannot copy " + e.filePath().toStdString() + " to " +
                                dest.toStdString());
            ++copied;
        }
    }
    return copied;
}

}  // namespace vq::app
