#pragma once
// Puts the My Cloud page and the backup screen into the home shell's sections 2 and 5,
// both on one backend over the application state for the whole run.
//
//   addCloudSections(sections, services.state(), services.chat(), services.daemon(),
//                    nav.section(), services.time());
//   // before the shell is built over them

namespace vq::home {
class HomeSections;
}

namespace vq::app {
class AppTime;
class ChatService;
class MacosAppState;
class ShellSection;
namespace service_client {
class ServiceClient;
}
}  // namespace vq::app

namespace vq::app::cloud {

// `shown`: the section the home page shows; `time`: the app's clock, which the pages'
// refreshes follow.
void addCloudSections(home::HomeSections& sections, MacosAppState& state, const ChatService& chat,
                      service_client::ServiceClient& daemon, const ShellSection& shown,
                      AppTime& time);

}  // namespace vq::app::cloud
