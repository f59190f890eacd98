#pragma once
// The sidebar of the home shell: the rooms or chats list under a title and the add action
// (wide form, as wide as the stored sidebar width), or one card with the menu button, the
// brand, the add action, the list and the connection footer (narrow form).
//
//   auto* sidebar = new Sidebar(host);   // host: the shell (backend, clock, navigation)
//   sidebar->setNarrow(true);
//
// The tab follows ShellNav::listTab(); opening a chat selects My AI, a room My Projects.

#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

#include "ui/home/home_rules.h"

class QMenu;
class QStackedLayout;

namespace vq {
class IconButton;
class LiveDot;
class VqBrandLockup;
class VqLabel;
}  // namespace vq

namespace vq::home {

class Card;
class RoomListView;
class SectionHost;

// The sidebar's foot in the narrow form: the connection, the device and the account;
// tapping it opens the devices section.
class ConnectionFooter : public QWidget {
    Q_OBJECT
  public:
    explicit ConnectionFooter(SectionHost& host, QWidget* parent = nullptr);
    void refresh();

  protected:
    void mouseReleaseEvent(QMouseEvent*) override;
    void paintEvent(QPaintEvent*) override;

  private:
    SectionHost& host_;
    VqLabel* state_;
    VqLabel* device_;
    VqLabel* email_;
    bool active_ = false;
};

class Sidebar : public QWidget {
    Q_OBJECT
  public:
    explicit Sidebar(SectionHost& host, QWidget* parent = nullptr);

    void setNarrow(bool narrow);
    bool isNarrow() const { return narrow_; }
    RoomListView* list() const { return list_; }
    // The add action's menu on the rooms tab (tests open it as a click would).
    QMenu* addMenu() const { return addMenu_; }
    QWidget* addButton() const;

    // The add actions.
    QCoro::Task<> createRoom();
    void joinByCode();
    QCoro::Task<> newChat();

  private:
    std::function<void()> showProjects();
    void syncTab();
    void syncHint();
    void applyWidth();

    SectionHost& host_;
    bool narrow_ = false;
    RoomListView* list_;
    // Wide form.
    QWidget* wideHead_;
    VqLabel* listTitle_;
    // Narrow form.
    QWidget* narrowHead_;
    QWidget* narrowDivider_;
    VqLabel* pickHint_;
    QWidget* footer_ = nullptr;
    Card* card_;
    IconButton* plusWide_;
    IconButton* plusNarrow_;
    QWidget* newChatWide_;
    QWidget* newChatNarrow_;
    QMenu* addMenu_;
};

}  // namespace vq::home
