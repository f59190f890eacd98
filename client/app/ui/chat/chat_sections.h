#pragma once
// The chat pane in the home shell: one backend over the chat room service, the
// application state and the AI for as long as the sections' builders live, and the pane
// as the rooms (My Projects) and the chats (My AI) sections. The panes' own parts (the
// banners, the composer, the attachments) go into `panes` first.
//
//   addChatSections(sections, panes, {chat, state, coordinator, ai, recorder, gate, guides});

#include <memory>

namespace vq::app {
class AiTurns;
class AttachGate;
class ChatService;
class MacosAppState;
class MeetingRecorder;
namespace coordinator {
class CoordinatorClient;
}
namespace rooms {
class GuideActions;
}
}  // namespace vq::app

namespace vq::home {
class HomeSections;
}

namespace vq::chat {

struct AroundPorts;
struct PaneBuilders;

// What of one root's services the chat screens use; it outlives the sections' builders.
struct ChatScreenServices {
    app::ChatService& chat;
    app::MacosAppState& state;
    app::coordinator::CoordinatorClient& coordinator;
    app::AiTurns& ai;
    app::MeetingRecorder& recorder;
    app::AttachGate& gate;
    // Where a guide chat's button goes (the home shell takes it there).
    app::rooms::GuideActions& guides;
};

// The banners' answers over the AI: approvals through the rules (to the room host when
// this device's rooms live there), proposals and the host's load line from the AI.
AroundPorts aroundPortsOf(app::AiTurns& ai, app::ChatService& chat);

void addChatSections(home::HomeSections& sections, const std::shared_ptr<PaneBuilders>& panes,
                     const ChatScreenServices& services);

}  // namespace vq::chat
