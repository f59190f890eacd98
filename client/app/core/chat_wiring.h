#pragma once
// How the root hands the chat room service its neighbours: the app core (over the
// application state and the coordination client), the room host server on TCP 9820, the
// keep-awake hold and the AI; and how the state's tick reaches the service. Until the
// AI turn exists, a message that asks for one is stored as it came.
#include <memory>

namespace vq::app {

class AppTime;
class ChatService;
class MacosAppState;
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

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
    ChatService& service_;
    MacosAppState& state_;
};

}  // namespace vq::app
