#pragma once
// The pane's AI port over the app's AI turn: regeneration, reclassification and a room's
// stop go to the turn, the enforcement mode is the rule gate's (the store's "rule_enforce.json").
//
//   TurnPaneAi ai(services.chatWiring().ai());
//   ServicePaneBackend backend(services.chat(), core, &ai);

#include "ui/chat/service_pane_backend.h"

namespace vq::app {
class AiTurns;
}

namespace vq::chat {

class TurnPaneAi final : public PaneAiPort {
  public:
    explicit TurnPaneAi(app::AiTurns& ai) : ai_(ai) {}
    QCoro::Task<> regenerate() override;
    QCoro::Task<> reclassAsTask(QString threadId) override;
    QCoro::Task<> stop(QString threadId) override;
    RuleEnforceMode ruleEnforceMode() const override;
    // Throws on a device whose rooms live on another device (the text in the user's
    // language).
    QCoro::Task<> setRuleEnforceMode(RuleEnforceMode mode) override;

  private:
    app::AiTurns& ai_;
};

}  // namespace vq::chat
