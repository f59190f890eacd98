#include "ui/prefs_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "vq/common/files.h"

namespace vq {

QString appSupportDir() {
    const QByteArray overridden = qgetenv("CORVANE_APP_DIR");
    if (!overridden.isEmpty()) return QString::fromLocal8Bit(overridden);
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/com.corvane.flutterApp");
}

VqPrefsFile::VqPrefsFile(QString directory, QString fileName)
    : path_(directory + QLatin1Char('/') + fileName) {}

bool VqPrefsFile::beginLoad() {
    if (loaded_) return false;
    loaded_ = true;
    return true;
}

std::optional<nlohmann::json> VqPrefsFile::readObject() const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    auto json = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr,
                                      /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    return json;
}

bool VqPrefsFile::write(const nlohmann::json& object) const {
    QDir().mkpath(QFileInfo(path_).absolutePath());
    return write_file_atomic(QFile::encodeName(path_).toStdString(), object.dump(), 0600)
        .has_value();
}

}  // namespace vq
