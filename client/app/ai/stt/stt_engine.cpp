#include "ai/stt/stt_engine.h"

#include <QDir>
#include <QFileInfo>

#include <dirent.h>

namespace vq::app {

namespace {

bool isFile(const QString& path) {
    return QFileInfo(path).isFile();
}

}  // namespace

QString sttEngineRoot() {
    const QString home = qEnvironmentVariableIsSet("HOME") ? qEnvironmentVariable("HOME") : ".";
    return home + "/Library/Application Support/Corvane/stt";
}

std::optional<QString> findWhisperCli() {
    const QString p = sttEngineRoot() + "/bin/whisper-cli";
    return isFile(p) ? std::optional(p) : std::nullopt;
}

std::optional<QString> findSttModel() {
    // The directory's own order ("whichever the listing gives first"), links not followed.
    const QString root = sttEngineRoot();
    DIR* d = ::opendir(QFile::encodeName(root).constData());
    if (!d) return std::nullopt;
    std::optional<QString> found;
    while (const dirent* e = ::readdir(d)) {
        const QString name = QFile::decodeName(e->d_name);
        if (!name.startsWith("ggml-") || !name.endsWith(".bin")) continue;
        const QString path = root + "/" + name;
        const QFileInfo fi(path);
        if (fi.isSymLink() || !fi.isFile()) continue;
        found = path;
        break;
    }
    ::closedir(d);
    return found;
}

std::optional<QString> findFfmpeg() {
    const QString p = sttEngineRoot() + "/bin/ffmpeg";
    if (isFile(p)) return p;
    return findOnPath();
}

std::optional<QString> findOnPath() {
    QString path = qEnvironmentVariable("PATH");
    if (!qEnvironmentVariableIsSet("PATH")) path = qEnvironmentVariable("Path");
    for (const QString& raw : path.split(':')) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty()) continue;
        const QString candidate = entry + "/ffmpeg";
        if (isFile(candidate)) return candidate;
    }
    return std::nullopt;
}

QStringList sttEngineMissing() {
    const QString root = sttEngineRoot();
    QStringList missing;
    if (!findWhisperCli()) missing << root + "/bin/whisper-cli";
    if (!findSttModel()) missing << root + "/ggml-*.bin";
    if (!findFfmpeg()) missing << root + "/bin/ffmpeg" + QString::fromUtf8(" (PATH 에도 없음)");
    return missing;
}

}  // namespace vq::app
