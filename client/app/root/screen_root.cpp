#include "root/screen_root.h"

#include "root/app_services.h"
#include "root/chat_wiring.h"
#include "shell/home_shell.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/chat_sections.h"
#include "ui/cloud/cloud_sections.h"
#include "ui/home/app_devices_backend.h"
#include "ui/home/app_home_backend.h"
#include "ui/home/devices_sections.h"
#include "ui/home/home_sections.h"
#include "ui/home/shell_nav.h"

namespace vq::app {

ScreenRoot::ScreenRoot(AppServices& services, LocaleController& locales, Hooks hooks)
    : nav_(std::make_shared<ShellNav>()),
      sections_(std::make_shared<home::HomeSections>()),
      panes_(std::make_shared<chat::PaneBuilders>()) {
    cloud::addCloudSections(*sections_, services.state(), services.chat(), services.daemon(),
                            nav_->section(), services.time());
    home::addDevicesSections(
        *sections_,
        std::make_shared<home::AppDevicesBackend>(
            services.state(), services.chat(),
            home::AppDevicesBackend::Hooks{.showLogin = std::move(hooks.showLogin)}),
        locales);
    chat::addChatSections(*sections_, panes_,
                          {services.chat(), services.state(), services.coordinator(),
                           services.chatWiring().ai(), services.chatWiring().recorder(),
                           services.chatWiring().attachGate(), services.guideActions()});
    // The home page reaches the services through one backend for the root's life; the
    // chat pane is its rooms and its chats section.
    home_ = std::make_shared<home::AppHomeBackend>(services.state(), services.chat(),
                                                   services.guideActions(), links_);
    links_.setInviteService(std::make_shared<home::ChatInvites>(services.chat()));
}

ScreenRoot::~ScreenRoot() = default;

HomeShell* ScreenRoot::newHome(QWidget* parent) const {
    return new HomeShell(home_, sections_, nav_, nullptr, parent);
}

}  // namespace vq::app
