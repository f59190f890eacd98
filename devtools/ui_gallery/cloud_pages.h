#pragma once
// The My Cloud page and the backup screen in their states, on a scripted backend with a
// small fixture of folders: cloud-<page>-<palette>-<lang>.png.

#include <QString>
#include <QStringList>

namespace gallery {

// Writes every cloud page into `outDir` in the active palette and the current language;
// returns the files written (empty on a failure, reported on stderr).
QStringList renderCloudPages(const QString& outDir, const QString& paletteName,
                             const QString& langName);

}  // namespace gallery
