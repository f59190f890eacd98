#pragma once
// The two roots of room and member folders, each a preference in the application
// directory, held once per root (FolderRootPrefs, handed to the chat service):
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

class PublicHostRootPrefs;

class RoomRootPrefs : public QObject {
    Q_OBJECT
  public:
    // The default root is the signed-in account's member folder under `publicHost`.
    explicit RoomRootPrefs(PublicHostRootPrefs& publicHost) : publicHost_(publicHost) {}

    void load();
    // Sets the root (none when blank) and writes the file; a failed write keeps the new
    // value in memory and the old file, and answers why.
    FileResult save(const QString& root);
    // The chosen root, else the default; none before sign-in.
    std::optional<QString> current();
    const std::optional<QString>& root() const { return root_; }
    std::optional<QString> defaultRoot() const;

    // The signed-in account's e-mail ("" when none); the app sets it at start.
    void setEmailSource(std::function<QString()> source) { emailSource_ = std::move(source); }
    // Forgets what was read, so the next call reads the file again (tests).
    void reset();

  signals:
    void rootChanged();

  private:
    QString filePath() const;
    void setRoot(std::optional<QString> root);
    PublicHostRootPrefs& publicHost_;
    std::function<QString()> emailSource_;
    std::optional<QString> root_;
    bool loaded_ = false;
};

class PublicHostRootPrefs : public QObject {
    Q_OBJECT
  public:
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

// Both roots, as one root of the app holds them.
struct FolderRootPrefs {
    PublicHostRootPrefs publicHost;
    RoomRootPrefs rooms{publicHost};
};

}  // namespace vq::app::rooms
