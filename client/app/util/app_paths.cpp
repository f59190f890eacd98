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

FileResult ensureAppDir() {
    QString dir = appDir();
    if (dir.isEmpty()) return std::unexpected(QStringLiteral("no application directory"));
    if (!QDir().mkpath(dir)) return std::unexpected(QStringLiteral("cannot create ") + dir);
    if (!QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return std::unexpected(QStringLiteral("cannot restrict ") + dir);
    return {};
}

QString appFilePath(const QString& name) {
    return appDir() + QLatin1Char('/') + name;
}

FileResult writePrivateFile(const QString& path, const QByteArray& bytes) {
    const QString dir = QFileInfo(path).absolutePath();
    if (auto made = ensure_dir(QFile::encodeName(dir).toStdString(), 0700); !made)
        return std::unexpected(QString::fromStdString(made.error().text));
    auto written = write_file_atomic(QFile::encodeName(path).toStdString(),
                                     std::string_view(bytes.constData(), bytes.size()), 0600);
    if (!written) return std::unexpected(QString::fromStdString(written.error().text));
    return {};
}

FileResult writeAppFile(const QString& name, const QByteArray& bytes) {
    if (appDir().isEmpty()) return std::unexpected(QStringLiteral("no application directory"));
    return writePrivateFile(appFilePath(name), bytes);
}

QString coordinatorOrigin() {
    QString env = qEnvironmentVariable("CORVANE_COORD_URL");
    if (!env.isEmpty()) return env;
    return QStringLiteral(VQ_COORD_ORIGIN);
}

}  // namespace vq::app
