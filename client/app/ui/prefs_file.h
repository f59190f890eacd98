#pragma once
// One small JSON preference file in the app's directory. Reads tolerate anything (a
// missing, damaged or foreign file reads as "nothing stored"); writes replace the
// whole file atomically, so a crash mid-write never leaves a damaged choice behind.

#include <QString>

#include <nlohmann/json.hpp>
#include <optional>

namespace vq {

// The directory of the app's own files: $CORVANE_APP_DIR, else the platform's generic
// data location + "/com.corvane.flutterApp".
QString appSupportDir();

class VqPrefsFile {
  public:
    VqPrefsFile(QString directory, QString fileName);

    QString path() const { return path_; }

    // True only on the first call: preferences are read once per run.
    bool beginLoad();
    bool loaded() const { return loaded_; }

    // The file's top-level object, or nothing when the file is missing, unreadable,
    // not JSON, or not an object.
    std::optional<nlohmann::json> readObject() const;

    // Temporary file beside the target, flushed, renamed over it. On failure the old
    // file stays as it was.
    bool write(const nlohmann::json& object) const;

  private:
    QString path_;
    bool loaded_ = false;
};

}  // namespace vq
