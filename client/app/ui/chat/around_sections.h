#pragma once
// What the app puts around every chat pane: the banners in the pane's banner slots, the
// "Where the AI runs" dialog behind its configure button and the attachments of the
// bubbles, all over the chat room service; and My Projects' room panel above the pane.
// Put into the panes' builders before the home page builds its panes.
//
//   addAroundChat(builders, services.chat(), ports);
//   auto* section = roomSection(panelBackend, host, new ChatPane(...));

#include <QString>

#include <functional>
#include <optional>

#include "ui/chat/banners/pane_banners.h"

class QWidget;

namespace vq::app {
class ChatService;
}

namespace vq::home {
class SectionHost;
}

namespace vq::chat {

struct PaneBuilders;

namespace panel {
class PanelBackend;
}

// The banners' answers that belong to the app's AI.
struct AroundPorts {
    // Answers a pending rule approval of the thread on screen (allow or deny); an id
    // filed under another thread is left alone.
    std::function<void(const QString& threadId, const QString& id, bool allow)> resolveApproval;
    // The proposal the user's AI made in a room, if any; and the user's answer to it.
    std::function<std::optional<banners::ProposalView>(const QString& roomId)> proposalFor;
    std::function<void(const QString& roomId, bool send)> respondProposal;
    // The room host's load, as the shared-host switch shows it.
    std::function<QString()> hostLoadLine;
};

void addAroundChat(PaneBuilders& builders, app::ChatService& service, AroundPorts ports);

// The room panel over `backend` with `pane` below it, following the host's width.
QWidget* roomSection(panel::PanelBackend& backend, home::SectionHost& host, QWidget* pane);

}  // namespace vq::chat
