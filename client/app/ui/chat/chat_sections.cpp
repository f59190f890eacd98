#include "ui/chat/chat_sections.h"

#include "ai/turn/ai_turns.h"
#include "chat/chat_service.h"
#include "core/app_log.h"
#include "core/app_services.h"
#include "core/app_state.h"
#include "ui/chat/around_sections.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/service_pane_backend.h"
#include "ui/chat/turn_pane_ai.h"
#include "ui/home/home_sections.h"

namespace vq::chat {

namespace {

// The application state as the pane reads it.
class AppPaneCore final : public PaneAppCore {
  public:
    explicit AppPaneCore(app::MacosAppState& state) : state_(state) {
        connect(&state_, &app::MacosAppState::changed, this, &PaneAppCore::changed);
    }
    std::optional<qint64> accountId() const override { return state_.registration().accountId; }
    QString meshAddress() const override { return state_.tunnel().myOverlayIpv4; }
    QString email() const override { return state_.registration().email.value_or(QString()); }
    void log(const QString& line) override { app::AppLog::log(line); }

  private:
    app::MacosAppState& state_;
};

}  // namespace

void registerChatSections(app::AppServices& services) {
    // One for the run, never torn down: panes come and go with the home page.
    static auto* core = new AppPaneCore(services.state());
    static auto* ai = new TurnPaneAi(services.chatWiring().ai());
    static auto* backend = new std::shared_ptr<ServicePaneBackend>(
        std::make_shared<ServicePaneBackend>(services.chat(), *core, ai));
    registerAroundChat(services.chat(), [&services](const QString& id, bool allow) {
        services.chatWiring().ai().resolveApprovalLocal(id, allow);
    });
    // The same pane for rooms (My Projects) and for chats (My AI): it shows the service's
    // current thread, whichever list picked it.
    const auto pane = [](home::SectionHost& host) -> QWidget* {
        return new ChatPane(*backend, host.time());
    };
    home::HomeSections::set(home::HomeSlot::projects, pane);
    home::HomeSections::set(home::HomeSlot::myAi, pane);
}

}  // namespace vq::chat
