#include "ui/chat/turn_pane_ai.h"

#include "ai/rules/chat_rules.h"
#include "ai/turn/ai_turns.h"

namespace vq::chat {

namespace {

RuleEnforceMode paneMode(app::RuleEnforceMode m) {
    return m == app::RuleEnforceMode::passAll ? RuleEnforceMode::passAll : RuleEnforceMode::ask;
}

app::RuleEnforceMode gateMode(RuleEnforceMode m) {
    return m == RuleEnforceMode::passAll ? app::RuleEnforceMode::passAll
                                         : app::RuleEnforceMode::ask;
}

}  // namespace

QCoro::Task<> TurnPaneAi::regenerate() {
    co_await ai_.regenerate();
}

QCoro::Task<> TurnPaneAi::reclassAsTask(QString threadId) {
    auto reclassAsTaskTask = ai_.reclassAsTask(ai_.ownStore(), std::move(threadId), QString());
    co_await std::move(reclassAsTaskTask);
}

QCoro::Task<> TurnPaneAi::stop(QString threadId) {
    // A room's runs, exchanges, dispatches and marks, here or at its host.
    auto stopTask = ai_.stop(std::move(threadId));
    co_await std::move(stopTask);
}

RuleEnforceMode TurnPaneAi::ruleEnforceMode() const {
    return paneMode(ai_.rules().enforceMode());
}

QCoro::Task<> TurnPaneAi::setRuleEnforceMode(RuleEnforceMode mode) {
    auto setRuleEnforceModeTask = ai_.rules().setRuleEnforceMode(gateMode(mode));
    co_await std::move(setRuleEnforceModeTask);
}

}  // namespace vq::chat
