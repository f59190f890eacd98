#pragma once
// How the app hands the chat room service its neighbours: the app core (over the
// application state), the room host server on TCP 9820, the keep-awake hold and the AI.
// Until the AI turn exists, a message that asks for one is stored as it came.
namespace vq::app {

class MacosAppState;

// Wires ChatService::instance() to `state` once; later calls do nothing.
void wireChatService(MacosAppState& state);

}  // namespace vq::app
