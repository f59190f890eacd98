#pragma once
// Where the home shell's sections come from. The shell builds each slot once, when it is
// built itself, and keeps it alive while the user switches; whoever builds the shell fills
// the builders first and hands them to it:
//
//   auto sections = std::make_shared<HomeSections>();
//   sections->set(HomeSlot::cloud, [](SectionHost& host) -> QWidget* {
//       return new ShareSection(cloudBackend);
//   });
//   auto* home = new HomeShell(backend, sections);
//
// A slot without a builder shows a placeholder with its title. A builder gets the host:
// the backend, the clock, whether the frame is wide (and its changes), and the shell's
// navigation (select a section, open the drawer, go back to the list).

#include <QMap>
#include <QObject>

#include <functional>
#include <memory>

#include "ui/home/home_backend.h"
#include "ui/home/home_rules.h"

class QWidget;

namespace vq::app {
class AppTime;
class ShellNav;
}  // namespace vq::app

namespace vq::home {

// The first six are the sections, by their numbers.
enum class HomeSlot {
    devices = kDevices,
    projects = kProjects,
    cloud = kCloud,
    settings = kSettings,
    myAi = kMyAi,
    backup = kBackup,
    connectLanding,    // the connect page (wide form in the card, narrow form full)
    connectButton,     // the drawer's connect button; none by default
    connectionFooter,  // the narrow sidebar's foot, opening the devices section
};

class HomeSections;

class SectionHost : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual std::shared_ptr<HomeBackend> backend() const = 0;
    virtual app::AppTime& time() const = 0;
    virtual bool wide() const = 0;
    virtual void select(int section) = 0;
    virtual void openDrawer() = 0;
    virtual void goHome() = 0;
    // The builders of the shell this host belongs to (its parts build their slots there).
    virtual const HomeSections& sections() const = 0;
    // The navigation state the shell shares with the shells built before it.
    virtual app::ShellNav& nav() const = 0;
  signals:
    void wideChanged(bool wide);
};

using SectionBuilder = std::function<QWidget*(SectionHost&)>;

class HomeSections {
  public:
    void set(HomeSlot slot, SectionBuilder builder);
    // The slot's builder's widget, or the slot's default (nullptr for none).
    QWidget* build(HomeSlot slot, SectionHost& host) const;

  private:
    QMap<HomeSlot, SectionBuilder> builders_;
};

using HomeSectionsPtr = std::shared_ptr<const HomeSections>;

}  // namespace vq::home
