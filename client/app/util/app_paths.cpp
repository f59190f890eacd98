#include "util/app_paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace vq::app {

QString appDir() {
    QString env = qEnvironmentVariable("CORVANE_APP_DIR");
    if (!env.isEmpty()) return QDir::cleanPath(env);
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) return {};
    return base + QStringLiteral("/com.corvane.flutterApp");
}

bool ensureAppDir(QString* error) {
    QString dir = appDir();
    if (dir.isEmpty()) {
        if (error) *error = QStringLiteral("no application directory");
        return false;
    }
    if (!QDir().mkpath(dir)) {
        if (error) *error = QStringLiteral("cannot create ") + dir;
        return false;
    }
    if (!QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        if (error) *error = QStringLiteral("cannot restrict ") + dir;
        return false;
    }
    return true;
}

QString coordinatorOrigin() {
    QString env = qEnvironmentVariable("CORVANE_COORD_URL");
    if (!env.isEmpty()) return env;
    return QStringLiteral(VQ_COORD_ORIGIN);
}

}  // namespace vq::app
