#pragma once
// The screens' root: the builders of the home shell's sections and of the chat pane's
// parts, filled once over one root's services and handed to every shell it builds. Two
// screen roots share nothing; what the builders keep (the panes' backend, the room
// panel's, the attachments and link previews) lives as long as the root and the last
// shell built from it.
//
//   ScreenRoot screens(services, {.showLogin = [w] { w->showPage(Page::login); }});
//   window.setHomeFactory([&screens] { return screens.newHome(); });
//
// Its owner keeps it alive beyond the windows that show its shells.

#include <functional>
#include <memory>

#include "links/deep_link_handler.h"

class QWidget;

namespace vq {
class LocaleController;
}

namespace vq::home {
class AppHomeBackend;
class HomeSections;
}  // namespace vq::home

namespace vq::chat {
struct PaneBuilders;
}

namespace vq::app {

class AppServices;
class HomeShell;
class ShellNav;

// What the window gives the screens.
struct ScreenRootHooks {
    // Shows the login page (the log-out's last step).
    std::function<void()> showLogin = {};
};

class ScreenRoot {
  public:
    using Hooks = ScreenRootHooks;

    // `locales` (the program root's) outlives the screen root.
    ScreenRoot(AppServices& services, LocaleController& locales, Hooks hooks = {});
    ~ScreenRoot();
    ScreenRoot(const ScreenRoot&) = delete;
    ScreenRoot& operator=(const ScreenRoot&) = delete;

    // A home page over this root's services and sections.
    HomeShell* newHome(QWidget* parent = nullptr) const;

    // The links the desktop delivers: invitations join through this root's chat service
    // and wait for its home page.
    DeepLinkHandler& links() { return links_; }
    // Where the home page is: what every shell of this root opens on and follows.
    ShellNav& nav() { return *nav_; }

    std::shared_ptr<const home::HomeSections> sections() const { return sections_; }
    std::shared_ptr<const chat::PaneBuilders> panes() const { return panes_; }

  private:
    DeepLinkHandler links_;
    std::shared_ptr<ShellNav> nav_;
    std::shared_ptr<home::HomeSections> sections_;
    std::shared_ptr<chat::PaneBuilders> panes_;
    std::shared_ptr<home::AppHomeBackend> home_;
};

}  // namespace vq::app
