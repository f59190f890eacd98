#pragma once
// The main page after sign-in: the icon rail (below 600 wide, a drawer), the sidebar with
// the rooms or chats, and the content card whose six sections stay alive while the user
// moves between them.
//
//   auto* home = new HomeShell(backend, sections, nav);  // backend: App's, or a memory one
//   nav->section().set(home::kProjects);               // elsewhere: open the rooms section
//
// Start-up opens where the user left off (once per process); a guide chat's button jumps
// to a section; rooms another host removed this account from are announced once.
//
// The frame lays its parts out itself, so the sidebar, the card and the sections are the
// same widgets in the wide and the narrow frame and are never moved between parents.

#include <QPointer>
#include <QWidget>

#include <memory>

#include <qcoro/qcorotask.h>

#include "ui/home/home_backend.h"
#include "ui/home/home_rules.h"
#include "ui/home/home_sections.h"
#include "ui/home/shell_nav.h"

class QStackedLayout;

namespace vq {
class VqResizeHandle;
}

namespace vq::home {
class ContentPane;
class Drawer;
class Rail;
class RemovalAnnouncer;
class Sidebar;
}  // namespace vq::home

namespace vq::app {

class AppTime;

class HomeShell : public QWidget {
    Q_OBJECT
  public:
    // The sections come from `sections`; a slot it has no builder for shows its default.
    // The navigation state is `nav`, shared with the shells built before it (none: one
    // of its own).
    HomeShell(std::shared_ptr<home::HomeBackend> backend, home::HomeSectionsPtr sections,
              std::shared_ptr<ShellNav> nav, AppTime* time = nullptr, QWidget* parent = nullptr);
    // Every section its default, navigation of its own (a shell without the app's screens).
    explicit HomeShell(std::shared_ptr<home::HomeBackend> backend, AppTime* time = nullptr,
                       QWidget* parent = nullptr);
    ~HomeShell() override;

    // What the frame shows now.
    int section() const { return section_; }
    home::MobileView mobileView() const { return view_; }
    bool isNarrow() const { return narrow_; }
    bool landingShown() const { return view_ == home::MobileView::connect; }
    bool sidebarShown() const;
    // How many guide actions ran (tests).
    int guideActionsRun() const { return guideRuns_; }

    home::Rail* rail() const { return rail_; }
    home::Sidebar* sidebar() const { return sidebar_; }
    home::ContentPane* content() const { return content_; }
    home::Drawer* drawer() const { return drawer_; }
    QWidget* connectLanding() const { return landing_; }
    QWidget* card() const;
    home::RemovalAnnouncer* announcer() const { return announcer_; }

    // Navigation, public so the frame's parts and tests call it as taps do.
    void select(int section, bool blank = false);
    void raiseBlank();
    void goHome();
    void openConnect();
    void openDrawer();
    void closeDrawer();
    QCoro::Task<> newFromBlank();
    void onRailEntry(const QString& key);
    void drawerTap(const QString& key, const QString& label);

  protected:
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    class Host;
    class CardFrame;
    void onChanged();
    void onSectionRequest(int section);
    QCoro::Task<> onGuideAction();
    void restoreSectionForCurrent();
    void lowerBlank();
    void sync();
    void relayout();
    void runDrawerAction(const QString& key);
    QString viewName() const;
    void log(const QString& line) const;

    std::shared_ptr<home::HomeBackend> backend_;
    home::HomeSectionsPtr sections_;
    std::shared_ptr<ShellNav> nav_;
    AppTime& time_;
    Host* host_;
    QString hash_;
    int section_ = home::kDevices;
    home::MobileView view_ = home::MobileView::connect;
    bool narrow_ = false;
    bool laidOut_ = false;
    QString blankThreadId_;
    int guideRuns_ = 0;

    home::Rail* rail_;
    home::Sidebar* sidebar_;
    VqResizeHandle* handle_;
    CardFrame* card_;
    QStackedLayout* cardStack_;
    QWidget* landing_;
    home::ContentPane* content_;
    home::Drawer* drawer_;
    home::RemovalAnnouncer* announcer_;
};

}  // namespace vq::app
