#pragma once
// The chat pane in the home shell: one backend over the chat room service, the
// application state and the AI for as long as the sections' builders live, and the pane
// as the rooms (My Projects) and the chats (My AI) sections. The panes' own parts (the
// banners, the composer, the attachments) go into `panes` first.
//
//   addChatSections(sections, panes, services);   // before the shell is built over them

#include <memory>

namespace vq::app {
class AppServices;
}

namespace vq::home {
class HomeSections;
}

namespace vq::chat {

struct PaneBuilders;

void addChatSections(home::HomeSections& sections, const std::shared_ptr<PaneBuilders>& panes,
                     app::AppServices& services);

}  // namespace vq::chat
