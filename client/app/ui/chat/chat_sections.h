#pragma once
// The chat pane in the home shell: one backend over the chat room service and the
// application state for the whole run, and the pane as the rooms section.
//
//   registerChatSections(MacosAppState::instance());   // before the home page is built

namespace vq::app {
class MacosAppState;
}

namespace vq::chat {

void registerChatSections(app::MacosAppState& state);

}  // namespace vq::chat
