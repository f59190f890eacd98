#pragma once
// The chat pane in the home shell: one backend over the chat room service, the
// application state and the AI for the whole run, and the pane as the rooms (My Projects)
// and the chats (My AI) sections.
//
//   registerChatSections(ProgramRoot::current().services());   // before the home page

namespace vq::app {
class AppServices;
}

namespace vq::chat {

void registerChatSections(app::AppServices& services);

}  // namespace vq::chat
