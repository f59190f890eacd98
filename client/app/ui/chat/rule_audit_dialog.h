#pragma once
// The rule log: the recent decisions of the rule machinery, newest first, and the
// enforcement mode (ask before risky actions, or pass everything) with its switch. On a
// device whose rooms another device hosts, the mode is shown but changed there only.
//
//   RuleAuditDialog* dialog = showRuleAuditDialog(pane, backend);   // open, not modal-blocking
//   connect(dialog, &QDialog::finished, ...);

#include <QList>
#include <QPointer>

#include <optional>

#include <qcoro/qcorotask.h>

#include "ui/chat/chat_rules.h"
#include "ui/vq_dialog.h"

class QRadioButton;
class QStackedLayout;
class QVBoxLayout;

namespace vq {
class VqLabel;
class VqIcon;
}  // namespace vq

namespace vq::chat {

class ChatPaneBackend;

class RuleAuditDialog : public VqDialog {
    Q_OBJECT
  public:
    RuleAuditDialog(QWidget* parent, ChatPaneBackend& backend);

    // What the dialog shows now.
    RuleEnforceMode shownMode() const { return shown_; }
    const std::optional<QList<RuleAuditEvent>>& events() const { return events_; }
    const std::optional<QString>& error() const { return error_; }
    bool switching() const { return switching_; }
    bool canSwitch() const;
    bool loading() const { return !events_ && !error_; }

    QRadioButton* radio(RuleEnforceMode mode) const;
    QWidget* hostOnlyNote() const;
    // The rows drawn (newest first), each with its headline and time.
    QList<QWidget*> rows() const;
    // The open pass-all confirmation, if any.
    VqDialog* confirmation() const { return confirm_; }

    // Reads the log again.
    QCoro::Task<> load();
    // A mode chosen in the radio group.
    void pick(RuleEnforceMode mode);

  private:
    QCoro::Task<> switchTo(RuleEnforceMode mode);
    void refresh();
    QWidget* makeRow(const RuleAuditEvent& e);

    ChatPaneBackend& backend_;
    std::optional<QList<RuleAuditEvent>> events_;
    std::optional<QString> error_;
    RuleEnforceMode shown_ = RuleEnforceMode::ask;
    bool switching_ = false;

    VqIcon* titleIcon_;
    VqIcon* titlePassIcon_;
    VqLabel* note_;
    QRadioButton* askRadio_;
    QRadioButton* passRadio_;
    VqLabel* passTitle_;
    QStackedLayout* body_;
    VqLabel* errorText_;
    QWidget* listHost_;
    QVBoxLayout* list_;
    QList<QWidget*> rows_;
    QPointer<VqDialog> confirm_;
};

RuleAuditDialog* showRuleAuditDialog(QWidget* parent, ChatPaneBackend& backend);

}  // namespace vq::chat
