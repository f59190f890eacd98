#include "ui/home/shell_nav.h"

namespace vq::app {

void ShellSection::set(int section) {
    if (section == value_) return;
    value_ = section;
    emit changed(section);
}

void ShellNav::setBlankPane(bool up) {
    if (up == blankPane_) return;
    blankPane_ = up;
    emit blankPaneChanged(up);
}

void ShellNav::setListTab(home::ListTab tab) {
    if (tab == listTab_) return;
    listTab_ = tab;
    emit listTabChanged(tab);
}

void ShellNav::setRailCollapsed(bool collapsed) {
    if (collapsed == railCollapsed_) return;
    railCollapsed_ = collapsed;
    emit railCollapsedChanged(collapsed);
}

void ShellNav::setDrawerSelection(home::DrawerSelection selection) {
    if (selection == drawer_) return;
    drawer_ = selection;
    emit drawerSelectionChanged();
}

void ShellNav::reset() {
    userPicked = restored = false;
    view.reset();
    setBlankPane(false);
    setListTab(home::ListTab::chats);
    setRailCollapsed(true);
    setDrawerSelection(home::DrawerSelection::connect);
    section_.set(home::kProjects);
}

}  // namespace vq::app
