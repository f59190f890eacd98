#pragma once
// The two roots of room and member folders, each a process-wide preference in the
// application directory:
//   "xiltalk_root.json"     {"root": "...", "v": 2}   the room root; a file without an
//                                                    integer "v" of 2 or more is ignored
//   "public_host_root.json" {"root": "..."}          the parent of the member folders
// Each file is read once per run. A default root is never written: the room root's
// default (the signed-in account's member folder) is only placed in memory so that
// screens see it, and before sign-in there is none.
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "util/app_paths.h"

namespace vq::app::rooms {

class RoomRootPrefs : public QObject {
    Q_OBJECT
  public:
    static RoomRootPrefs& instance();

    void load();
    // Sets the root (none when blank) and writes the file; a failed write keeps the new
    // value in memory and the old file, and answers why.
    FileResult save(const QString& root);
    // The chosen root, else the default; none before sign-in.
    std::optional<QString> current();
    const std::optional<QString>& root() const { return root_; }
    static std::optional<QString> defaultRoot();

    // The signed-in account's e-mail ("" when none); the app sets it at start.
    static void setEmailSource(std::function<QString()> source);
    // Forgets what was read, so the next call reads the file again (tests).
    void reset();

  signals:
    void rootChanged();

  private:
    QString filePath() const;
    void setRoot(std::optional<QString> root);
    std::optional<QString> root_;
    bool loaded_ = false;
};

class PublicHostRootPrefs : public QObject {
    Q_OBJECT
  public:
    static PublicHostRootPrefs& instance();

    void load();
    void save(const QString& root);
    QString current();
    const std::optional<QString>& root() const { return root_; }
    // $HOME/corvane, or "./corvane" without HOME; computed once.
    QString defaultRoot();
    void reset();

  signals:
    void rootChanged();

  private:
    QString filePath() const;
    std::optional<QString> root_;
    std::optional<QString> defaultRoot_;
    bool loaded_ = false;
};

}  // namespace vq::app::rooms
