#pragma once
// The room folder paths attachments and shares are built from: a room's share folder
// ("<room>-share"), its attachment and recording folders in the room's folder language,
// and the free dated name a landed file takes. Kept small and pure until the room
// folder module carries them; then these go and its functions of the same names stay.
#include <QDate>
#include <QString>

namespace vq::app {

QString roomShareDirName(const QString& roomFolder);
QString roomShareDirPath(const QString& roomFolder);
QString roomAttachDirPath(const QString& roomFolder, const QString& lang);
QString roomDocsDirPath(const QString& roomFolder, const QString& lang);
QString roomRecordingDirPath(const QString& roomFolder, const QString& lang);
// The last non-empty segment of a path (split at "/" or "\").
QString lastPathSegment(const QString& path);
// A free "<yymmdd>_<base>" in `dir` (" (n)" before the extension when taken).
QString roomAttachmentPath(const QString& dir, const QString& fileName,
                           QDate today = QDate::currentDate());

}  // namespace vq::app
