#pragma once
// Making a room: the new-room dialog (name, the folder it will get, an own folder for a
// top-level room) and the "New project" flow around it.
//
//   // The "+" menu's "New project":
//   createRoom(sidebar, backend, [] { select(kProjects); });
//   // A sub-room under `parent`, its folder under the parent room's folder:
//   auto choice = co_await askNewRoomDialog(list, backend, parent.id, parent.folder);
//
// The dialog never creates anything itself: it returns the name and the folder picked by
// hand, or nothing when cancelled.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ui/home/home_backend.h"
#include "ui/vq_dialog.h"

class QLineEdit;
class QPushButton;
class QToolButton;

namespace vq {
class VqLabel;
}

namespace vq::home {

struct NewRoomChoice {
    QString folder;  // picked by hand; empty when none
    QString name;    // trimmed; empty when left blank
};

class NewRoomDialog : public VqDialog {
    Q_OBJECT
  public:
    NewRoomDialog(QWidget* parent, std::shared_ptr<HomeBackend> backend,
                  std::optional<QString> parentId, std::optional<QString> baseFolder);

    std::optional<NewRoomChoice> choice() const { return choice_; }
    QLineEdit* nameEdit() const { return name_; }
    QPushButton* createButton() const { return create_; }
    // What the dialog shows now (tests).
    QString conflictText() const;
    QString explanationText() const;
    QString pathText() const;  // empty while hidden
    QString noteText() const;  // empty while hidden
    bool offersOwnFolder() const { return ownToggle_ != nullptr; }
    QToolButton* ownFolderToggle() const { return ownToggle_; }
    QString pickedFolder() const { return picked_; }
    // The own folder, picked over this dialog.
    QCoro::Task<> pickFolder();

  private:
    void refresh();
    void accept() override;

    std::shared_ptr<HomeBackend> backend_;
    std::optional<QString> parentId_;
    std::optional<QString> root_;
    std::optional<RoomNameClash> conflict_;
    QString picked_;
    std::optional<NewRoomChoice> choice_;
    QLineEdit* name_;
    VqLabel* error_;
    VqLabel* explanation_;
    VqLabel* path_;
    VqLabel* note_;
    QToolButton* ownToggle_ = nullptr;
    QWidget* ownBox_ = nullptr;
    VqLabel* pickedLabel_ = nullptr;
    QPushButton* create_;
};

// The conflict label: the title, and " · 2025.03.07" when the room's id tells its
// creation day.
QString conflictLabel(const QString& title, std::optional<qint64> createdAtMs);

QCoro::Task<std::optional<NewRoomChoice>> askNewRoomDialog(QWidget* parent,
                                                           std::shared_ptr<HomeBackend> backend,
                                                           std::optional<QString> parentId,
                                                           std::optional<QString> baseFolder);

// The projects root, its folder made when missing; none when unset or blank.
QCoro::Task<std::optional<QString>> ensureProjectsRoot(std::shared_ptr<HomeBackend> backend);

// "New project": the root, the dialog, the room; `showProjects` opens the rooms section.
// A room that ended without a folder gets the 6-second explanation.
QCoro::Task<> createRoom(QWidget* host, std::shared_ptr<HomeBackend> backend,
                         std::function<void()> showProjects);

}  // namespace vq::home
