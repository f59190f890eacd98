#include "ui/prefs_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "vq/common/files.h"

namespace vq {

QString appSupportDir() {
    const QString overridden = qEnvironmentVariable("CORVANE_APP_DIR");
    if (!overridden.isEmpty()) return QDir::cleanPath(overridden);
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) return QString();
    return base + QStringLiteral("/com.corvane.flutterApp");
}

// Without a directory there is no file: loads find nothing and saves fail.
VqPrefs::VqPrefs(const QString& directory, const QString& fileName, QObject* parent)
    : QObject(parent),
      path_(directory.isEmpty() ? QString() : directory + QLatin1Char('/') + fileName) {}

std::optional<nlohmann::json> VqPrefs::loadOnce(const char* key) {
    if (loaded_) return std::nullopt;
    loaded_ = true;
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    auto json = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr,
                                      /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    auto it = json.find(key);
    if (it == json.end()) return std::nullopt;
    return *it;
}

bool VqPrefs::store(const char* key, const nlohmann::json& value) const {
    if (path_.isEmpty()) return false;
    QDir().mkpath(QFileInfo(path_).absolutePath());
    const nlohmann::json object{{key, value}};
    return write_file_atomic(QFile::encodeName(path_).toStdString(), object.dump(), 0600)
        .has_value();
}

}  // namespace vq
