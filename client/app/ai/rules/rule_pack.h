#pragma once
// Rule packs: the small text format in which rules for the AI engines of a room are
// written, the layering of the built-in, the user's and the room folders' packs, and the
// rules block of the prompt. Which rules the tool-call gate enforces follows from the
// merged result.
#include <QList>
#include <QString>
#include <QStringList>

namespace vq::app {

// Weakest first: a later layer may only strengthen it.
enum class RuleEnforce { prompt, approval, gate };

QString ruleEnforceName(RuleEnforce e);

struct RuleItem {
    QString id;
    QString title;  // the id when none was given
    QString body;
    QString scope = "all";  // "all", "dev" or "task"
    bool lock = false;
    bool enabled = true;
    QString source;  // the label of the layer the rule came from
    RuleEnforce enforce = RuleEnforce::prompt;
    bool enforceDeclared = false;

    friend bool operator==(const RuleItem&, const RuleItem&) = default;
};

struct RuleOverrideIgnored {
    QString id;
    QString title;
    QString source;  // of the refused layer
    QString reason;  // "잠금 항목" or "강제 완화"
    QString text() const;
};

struct RuleEnforceDemoted {
    QString id;
    RuleEnforce declared;
    QString text() const;
};

struct RuleMergeResult {
    QList<RuleItem> items;  // in first-appearance order of their ids
    QList<RuleOverrideIgnored> ignored;
};

struct RuleEnforceResult {
    QList<RuleItem> items;
    QList<RuleEnforceDemoted> demoted;
};

// The rule ids that the tool-call gate knows how to enforce.
const QStringList& enforcedRuleIds();

namespace RulePack {
QList<RuleItem> parse(const QString& text, const QString& source);
RuleMergeResult merge(const QList<QList<RuleItem>>& layers);
RuleEnforceResult applyEnforcers(const QList<RuleItem>& items);
// dev: a development room; chat: a plain conversation turn (not a task).
QString render(const QList<RuleItem>& items, bool dev, bool chat);
}  // namespace RulePack

}  // namespace vq::app
