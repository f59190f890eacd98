#pragma once
// How the root hands the chat room service its neighbours: the app core (over the
// application state and the coordination client), the room host server on TCP 9820, the
// keep-awake hold and the AI; how the state's tick reaches the service; and, on a device
// bound to another device's rooms, following that host.
#include <QString>

#include <memory>
#include <optional>

namespace vq::app {

class AiTurns;
class AttachGate;
class AppTime;
class ChatService;
class HostMemberMount;
class MacosAppState;
class MeetingRecorder;
class RoomOutputPusher;
class RoomShareRegistry;
struct RoomShareEntry;
namespace coordinator {
class CoordinatorClient;
}

// The room share registry as the chat room service reads and changes it (ChatShareCore):
// the entry of a share name, and whether storing one changed the registry.
std::optional<RoomShareEntry> roomShareEntry(const RoomShareRegistry& registry,
                                             const QString& name);
bool setRoomShareEntry(RoomShareRegistry& registry, const QString& name,
                       const RoomShareEntry& entry);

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
