#include "chat/files/room_paths.h"

#include <QFileInfo>
#include <QStringList>

#include "chat/files/attachment_texts.h"

namespace vq::app {

namespace {

QString joinPath(QString dir, const QString& name) {
    while (!dir.isEmpty() && (dir.endsWith(u'/') || dir.endsWith(u'\\'))) dir.chop(1);
    return dir + u'/' + name;
}

bool english(const QString& lang) {
    return lang.trimmed() == u"en";
}

}  // namespace

QString lastPathSegment(const QString& path) {
    QString p = path;
    p.replace(u'\\', u'/');
    const QStringList parts = p.split(u'/', Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

QString roomShareDirName(const QString& roomFolder) {
    return lastPathSegment(roomFolder) + QStringLiteral("-share");
}

QString roomShareDirPath(const QString& roomFolder) {
    return joinPath(roomFolder, roomShareDirName(roomFolder));
}

QString roomAttachDirPath(const QString& roomFolder, const QString& lang) {
    return joinPath(roomShareDirPath(roomFolder),
                    english(lang) ? QStringLiteral("attach") : QString::fromUtf8("첨부"));
}

QString roomDocsDirPath(const QString& roomFolder, const QString& lang) {
    return joinPath(roomShareDirPath(roomFolder),
                    english(lang) ? QStringLiteral("docs") : QString::fromUtf8("문서"));
}

QString roomRecordingDirPath(const QString& roomFolder, const QString& lang) {
    return joinPath(roomDocsDirPath(roomFolder, lang),
                    english(lang) ? QStringLiteral("recordings") : QString::fromUtf8("녹음"));
}

QString roomAttachmentPath(const QString& dir, const QString& fileName, QDate today) {
    const QString name =
        today.toString(QStringLiteral("yyMMdd")) + u'_' + attachmentBaseName(fileName);
    return freeAttachmentPath(dir, name, [](const QString& p) { return QFileInfo::exists(p); });
}

}  // namespace vq::app
