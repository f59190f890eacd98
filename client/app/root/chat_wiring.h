#pragma once
// How the root hands the chat room service its neighbours: the app core (over the
// application state and the coordination client), the room host server on TCP 9820, the
// keep-awake hold and the AI; how the state's tick reaches the service; and, on a device
// bound to another device's rooms, following that host.
#include <memory>

namespace vq::app {

class AiTurns;
class AttachGate;
class AppTime;
class ChatService;
class HostMemberMount;
class MacosAppState;
class MeetingRecorder;
class RoomOutputPusher;
namespace coordinator {
class CoordinatorClient;
}

class ChatWiring {
  public:
    // Wires `service` and hands it to the state's tick; the destructor takes both back.
    ChatWiring(AppTime& time, ChatService& service, MacosAppState& state,
               coordinator::CoordinatorClient& coord);
    ~ChatWiring();
    ChatWiring(const ChatWiring&) = delete;
    ChatWiring& operator=(const ChatWiring&) = delete;

    // The AI of the service (the chat pane regenerates, reclassifies and stops through it).
    AiTurns& ai();
    // The member folder mount on a public host and the push of a guest room's outputs,
    // for the parts of the service that use them.
    HostMemberMount& memberMount();
    RoomOutputPusher& outputPusher();
    // The meeting recorder the composer's recording bar drives.
    MeetingRecorder& recorder();
    // The room host server's check on other accounts' uploads (the composer shows what
    // waits for the user's decision).
    AttachGate& attachGate();

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
    ChatService& service_;
    MacosAppState& state_;
};

}  // namespace vq::app
