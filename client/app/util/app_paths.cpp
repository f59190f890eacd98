#include "util/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "vq/common/files.h"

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

QString appFilePath(const QString& name) {
    return appDir() + QLatin1Char('/') + name;
}

bool writePrivateFile(const QString& path, const QByteArray& bytes, QString* error) {
    const QString dir = QFileInfo(path).absolutePath();
    if (auto made = ensure_dir(QFile::encodeName(dir).toStdString(), 0700); !made) {
        if (error) *error = QString::fromStdString(made.error().text);
        return false;
    }
    auto written = write_file_atomic(QFile::encodeName(path).toStdString(),
                                     std::string_view(bytes.constData(), bytes.size()), 0600);
    if (!written) {
        if (error) *error = QString::fromStdString(written.error().text);
        return false;
    }
    return true;
}

bool writeAppFile(const QString& name, const QByteArray& bytes, QString* error) {
    if (appDir().isEmpty()) {
        if (error) *error = QStringLiteral("no application directory");
        return false;
    }
    return writePrivateFile(appFilePath(name), bytes, error);
}

QString coordinatorOrigin() {
    QString env = qEnvironmentVariable("CORVANE_COORD_URL");
    if (!env.isEmpty()) return env;
    return QStringLiteral(VQ_COORD_ORIGIN);
}

}  // namespace vq::app
