#pragma once
// A computer that ran the app under its older name keeps that installation's files in
// $HOME/Library/Application Support/com.vqdax.flutterApp. At start, when this
// installation has no identity yet and the old one has, its whole tree is copied in
// once: files already present stay, links and other special files are skipped, and the
// old directory is left as it is. Failures end the copy silently.
#include <QString>

namespace vq::app {

// The older installation's directory under `home` ("" when home is empty).
QString legacySupportDir(const QString& home);

// Copies the legacy tree into `supportDir` when due; the number of files copied.
int migrateSupportDirIfNeeded(const QString& supportDir);

}  // namespace vq::app
