#pragma once
// My Projects: above the chat pane, the current room's header — its folder (on the
// hosting device) or its host's state (on a guest's device), then a strip with the
// room's people, bots and live AI work and "Manage". "Manage" opens the participant
// sheet (people, bots with presence, devices to add, this device as a guest's bot, the
// invite sheet). ProjectMemberChip is the member-count badge the home shell shares.
//
//   auto* section = new XiltalkSection(backend, time, /*wide=*/true);
//   section->setPane(chatPane);

#include <QMap>
#include <QPointer>
#include <QWidget>

#include <memory>

#include <qcoro/qcorotask.h>

#include "ui/chat/room_panel/panel_backend.h"
#include "util/task_scope.h"

class QVBoxLayout;

namespace vq::app {
class AppTime;
class AppTimer;
}  // namespace vq::app

namespace vq {
class RoomDialogs;
}

namespace vq::chat {
class BottomSheet;
}

namespace vq::chat::panel {

class ProjectMemberChip : public QWidget {
    Q_OBJECT
  public:
    explicit ProjectMemberChip(int count, QWidget* parent = nullptr);
    int count() const { return count_; }
    void setCount(int count);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    int count_;
};

// Overlapping avatars of the first four names.
class AvatarStack : public QWidget {
    Q_OBJECT
  public:
    explicit AvatarStack(const QStringList& names, QWidget* parent = nullptr);
    int shown() const { return static_cast<int>(names_.size()); }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QStringList names_;
};

class XiltalkSection : public QWidget {
    Q_OBJECT
  public:
    XiltalkSection(PanelBackend& backend, app::AppTime& time, bool wide, QWidget* parent = nullptr);
    ~XiltalkSection() override;

    // The chat pane below the header.
    void setPane(QWidget* pane);
    void setWide(bool wide);
    void rebuild();

    void openManage();
    QWidget* sheetContent() const;
    bool tickerRunning() const;
    int rebuilds() const { return rebuilds_; }
    const QMap<qint64, QString>& presenceCache() const { return presence_; }
    void openInvites();
    QCoro::Task<> pickFolder();

    // The sheet's actions (public for the driver and tests).
    QCoro::Task<> removeBot(PanelBot bot);
    QCoro::Task<> toggleGuestBot();
    QCoro::Task<> addDevice(OwnDevice device);
    QCoro::Task<> removeMember(QString email);
    void snack(const QString& text);

  signals:
    void snackShown(const QString& text);

  private:
    QWidget* header(const std::optional<PanelRoom>& room);
    QWidget* folderStrip(const PanelRoom& room);
    QWidget* guestHostStrip(const PanelRoom& room);
    QWidget* participantsStrip(const PanelRoom& room);
    QWidget* livePill(const AiChip& chip, const PanelRoom& room);
    // The participant sheet, in its phases.
    void fillSheet();
    void sheetPeople(QVBoxLayout* col, const PanelRoom& room, bool host);
    void sheetBots(QVBoxLayout* col, const PanelRoom& room);
    void sheetAddableDevices(QVBoxLayout* col, const PanelRoom& room, bool guest);
    void sheetMyDevices(QVBoxLayout* col, const PanelRoom& room, bool host);
    QCoro::Task<> addGuestDevice(OwnDevice device);
    QCoro::Task<> refreshPresence();
    QCoro::Task<> addSelfOnce(QString roomId);
    void updateTicker();
    void openRoomShare(const QString& url);
    // What is open for a room that was deleted meanwhile closes, with a word.
    void closeGoneRooms();
    // True, once the word is said, when the room was deleted meanwhile.
    bool roomGone(const QString& roomId);

    PanelBackend& backend_;
    app::AppTime& time_;
    // Calls the sheet starts on its own, with no one to show their failure to.
    app::ThrottledLog failures_;
    bool wide_;
    PanelSnapshot snap_;
    QVBoxLayout* layout_;
    QWidget* header_ = nullptr;
    QPointer<QWidget> pane_;
    BottomSheet* sheet_ = nullptr;
    BottomSheet* inviteSheet_ = nullptr;
    RoomDialogs* dialogs_;
    QString sheetRoom_;   // the room the participant sheet shows
    QString inviteRoom_;  // the room of the invite sheet
    QStringList goneSaid_;
    QPointer<QWidget> sheetContent_;
    std::unique_ptr<app::AppTimer> ticker_;
    QMap<qint64, QString> presence_;
    PresenceGate gate_;
    int rebuilds_ = 0;
    bool rebuildWaiting_ = false;  // for a held button to come up
    QStringList addingSelf_;       // rooms this device is being added to as a bot
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vq::chat::panel
