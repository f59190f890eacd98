#pragma once
// Base of the small UI preferences: one observable value kept in a JSON file of one
// key in the app's directory. Reads tolerate anything (a missing, damaged or foreign
// file reads as "nothing stored"); writes replace the whole file atomically, so a
// crash mid-write never leaves a damaged choice behind.

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>
#include <optional>

namespace vq {

// The directory of the app's own files: $CORVANE_APP_DIR, else the platform's generic
// data location + "/com.corvane.flutterApp"; empty when neither resolves. The same
// rule as vq::app::appDir(), which the kit cannot reach: it is built below the app.
QString appSupportDir();

class VqPrefs : public QObject {
    Q_OBJECT
  public:
    QString filePath() const { return path_; }
    // Whether load() has run: preferences are read once per run.
    bool loaded() const { return loaded_; }

  signals:
    void changed();

  protected:
    VqPrefs(const QString& directory, const QString& fileName, QObject* parent);

    // The stored value of `key` on the first call; nothing on later calls, or when the
    // file is missing, unreadable, not JSON, not an object or lacks the key.
    std::optional<nlohmann::json> loadOnce(const char* key);
    // Writes {key: value} through a temporary file, flushed and renamed over the old
    // one; on failure the old file stays as it was.
    bool store(const char* key, const nlohmann::json& value) const;

  private:
    QString path_;
    bool loaded_ = false;
};

}  // namespace vq
