#pragma once
// The chat pane's backend over the chat room service. The application core and the AI
// machinery come in through two small interfaces, so that tests run a real service on a
// temporary folder with a fake AI.
//
//   AppPaneCore core(state);                  // the account, addresses, e-mail
//   ServicePaneBackend backend(services.chat(), core, &ai);
//
// Operations of the service that other work still brings (highlights, guide actions,
// display names) answer empty and do nothing here until the service has them.

#include <functional>
#include <memory>

#include "ui/chat/chat_pane_backend.h"

namespace vq::app {
class ChatService;
struct AttachmentTransfer;
}  // namespace vq::app

namespace vq::chat {

// The application core as the pane reads it.
class PaneAppCore : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual std::optional<qint64> accountId() const = 0;
    // This device's overlay address, "" while it has none.
    virtual QString meshAddress() const = 0;
    virtual QString email() const = 0;
    virtual void log(const QString& line) = 0;
  signals:
    void changed();
};

// The AI machinery as the pane calls it: the turn's regeneration, reclassification and
// stop, and the rule gate's enforcement mode.
class PaneAiPort {
  public:
    virtual ~PaneAiPort() = default;
    virtual QCoro::Task<> regenerate() = 0;
    virtual QCoro::Task<> reclassAsTask(QString threadId) = 0;
    virtual QCoro::Task<> stop(QString threadId) = 0;
    virtual RuleEnforceMode ruleEnforceMode() const = 0;
    // Throws with a text the dialog shows.
    virtual QCoro::Task<> setRuleEnforceMode(RuleEnforceMode mode) = 0;
};

// Until the AI turn and the rules are wired: nothing to regenerate or stop, the mode as
// the service loaded it, and no switching.
class IdlePaneAi final : public PaneAiPort {
  public:
    QCoro::Task<> regenerate() override { co_return; }
    QCoro::Task<> reclassAsTask(QString) override { co_return; }
    QCoro::Task<> stop(QString) override { co_return; }
    RuleEnforceMode ruleEnforceMode() const override { return RuleEnforceMode::ask; }
    QCoro::Task<> setRuleEnforceMode(RuleEnforceMode mode) override;
};

// The newest `n` events of a rule audit log (the file, then its rotated ".1"), oldest
// first; blank lines are skipped, and so are lines that are no JSON object, each file's
// count of those said once to `log` (a torn last line after a crash, a foreign writer).
QList<RuleAuditEvent> readRuleAudit(const QString& path, int n,
                                    const std::function<void(const QString&)>& log);

// A transfer of the service as its card shows it: the time left at the smoothed rate,
// none while nothing moves or the size is unknown.
PaneTransfer paneTransfer(const app::AttachmentTransfer& t);

class ServicePaneBackend : public ChatPaneBackend {
    Q_OBJECT
  public:
    // `ai` may be null: IdlePaneAi.
    ServicePaneBackend(app::ChatService& service, PaneAppCore& core, PaneAiPort* ai = nullptr,
                       QObject* parent = nullptr);
    ~ServicePaneBackend() override;

    app::ChatService& service() const { return service_; }

    PaneState state() const override;

    QCoro::Task<> bindAndLoad() override;
    QCoro::Task<> ensureServer() override;
    QCoro::Task<> syncAccountHost() override;
    QCoro::Task<> reconcileHostAvailability() override { co_return; }
    std::optional<QString> takeHostRevokedNotice() override { return std::nullopt; }
    // A client device follows its host; the pane's start makes sure it does.
    void startMirror() override;
    // The app's chat wiring follows the host for as long as the device is a client of a
    // loaded account, pane or no pane (the headless core has none): nothing to stop here.
    void stopMirror() override {}

    QCoro::Task<> newThread() override;
    QCoro::Task<> selectThread(QString id) override;
    QCoro::Task<> regenerate() override;
    QCoro::Task<> reclassAsTask(QString threadId) override;
    QCoro::Task<> stop(QString threadId) override;
    QCoro::Task<> toggleHighlight(QString, int, QString) override { co_return; }
    QCoro::Task<> askAiAbout(QString) override { co_return; }
    void requestGuideAction(const QString&) override {}

    void cancelTransfer(const QString& id) override;
    QCoro::Task<> retryTransfer(QString id) override;

    QString shortDisplayName(const QString& email) const override { return email; }
    QString displayBotBadge(const QString&) const override { return {}; }
    QList<MentionRange> mentionRanges(const QString&) const override { return {}; }

    QCoro::Task<QList<RuleAuditEvent>> ruleAuditRecent() override;
    RuleEnforceMode ruleEnforceMode() const override;
    QCoro::Task<> setRuleEnforceMode(RuleEnforceMode mode) override;
    bool hasRemoteHost() const override;

    bool openUrl(const QUrl& url) override;
    void log(const QString& line) override { core_.log(line); }

  protected:
    // The service's attachment transfers of a thread, in the order they started.
    virtual QList<PaneTransfer> transfersFor(const QString& threadId) const;

  private:
    app::ChatService& service_;
    PaneAppCore& core_;
    std::unique_ptr<PaneAiPort> idleAi_;
    PaneAiPort* ai_;
};

}  // namespace vq::chat
