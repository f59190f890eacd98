#pragma once
// What the app puts around every chat pane: the banners in the pane's banner slots and
// the "Where the AI runs" dialog behind its configure button, both over the chat room
// service. Registered once, before the home page builds its panes.
//
//   registerAroundChat(services.chat(), [&](const QString& id, bool ok) { ... });

#include <QString>

#include <functional>

namespace vq::app {
class ChatService;
}

namespace vq::chat {

// `resolveApproval` answers a pending rule approval (allow or deny).
void registerAroundChat(app::ChatService& service,
                        std::function<void(const QString& id, bool allow)> resolveApproval);

}  // namespace vq::chat
