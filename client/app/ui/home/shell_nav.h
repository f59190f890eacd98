#pragma once
// The home page's navigation state that lives as long as its screen root: which section
// is asked for, whether the blank pane is up, the sidebar's tab, the rail's width, the
// drawer's highlighted entry, and whether the start-up restore has decided. Window
// rebuilds (language, theme) build a new home page on the same state.
//
//   nav.section().set(home::kProjects);          // the rooms section (a joined invitation)
//   nav.setBlankPane(false);

#include <QObject>

#include <optional>

#include "ui/home/home_rules.h"

namespace vq::app {

// Sections: 0 devices, 1 My Projects, 2 My Cloud, 3 settings, 4 My AI, 5 backup.
class ShellSection : public QObject {
    Q_OBJECT
  public:
    int value() const { return value_; }
    // A new value is a request the home page follows (and its blank pane comes down); the
    // value it already has changes nothing.
    void set(int section);
  signals:
    void changed(int section);

  private:
    int value_ = home::kProjects;
};

class ShellNav : public QObject {
    Q_OBJECT
  public:
    // The section asked for.
    ShellSection& section() { return section_; }
    const ShellSection& section() const { return section_; }

    bool blankPane() const { return blankPane_; }
    void setBlankPane(bool up);
    home::ListTab listTab() const { return listTab_; }
    void setListTab(home::ListTab tab);
    bool railCollapsed() const { return railCollapsed_; }
    void setRailCollapsed(bool collapsed);
    home::DrawerSelection drawerSelection() const { return drawer_; }
    void setDrawerSelection(home::DrawerSelection selection);

    // Set once a section was chosen by hand or by a request: no restore after that.
    bool userPicked = false;
    // Set once the start-up restore decided.
    bool restored = false;
    // The page the home page showed last (connect landing, list or section), so a
    // rebuild for a new language or theme opens where the user was.
    std::optional<home::MobileView> view;

    // Back to the start (tests).
    void reset();

  signals:
    void blankPaneChanged(bool up);
    void listTabChanged(home::ListTab tab);
    void railCollapsedChanged(bool collapsed);
    void drawerSelectionChanged();

  private:
    ShellSection section_;
    bool blankPane_ = false;
    home::ListTab listTab_ = home::ListTab::chats;
    bool railCollapsed_ = true;
    home::DrawerSelection drawer_ = home::DrawerSelection::connect;
};

}  // namespace vq::app
