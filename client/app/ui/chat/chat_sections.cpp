#include "ui/chat/chat_sections.h"

#include "chat/chat_service.h"
#include "core/app_log.h"
#include "core/app_state.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/service_pane_backend.h"
#include "ui/home/home_sections.h"

namespace vq::chat {

namespace {

// The application state as the pane reads it.
class AppPaneCore final : public PaneAppCore {
  public:
    explicit AppPaneCore(app::MacosAppState& state) : state_(state) {
        connect(&state_, &app::MacosAppState::changed, this, &PaneAppCore::changed);
    }
    std::optional<qint64> accountId() const override { return state_.accountId; }
    QString meshAddress() const override { return state_.myOverlayIpv4; }
    QString email() const override { return state_.email.value_or(QString()); }
    void log(const QString& line) override { app::AppLog::log(line); }

  private:
    app::MacosAppState& state_;
};

}  // namespace

void registerChatSections(app::MacosAppState& state) {
    // One for the run, never torn down: panes come and go with the home page.
    static auto* core = new AppPaneCore(state);
    static auto* backend = new std::shared_ptr<ServicePaneBackend>(
        std::make_shared<ServicePaneBackend>(app::ChatService::instance(), *core));
    home::HomeSections::set(home::HomeSlot::projects, [](home::SectionHost& host) -> QWidget* {
        return new ChatPane(*backend, host.time());
    });
}

}  // namespace vq::chat
