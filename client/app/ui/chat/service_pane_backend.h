#pragma once
// The chat pane's backend over the chat room service. The application core and the AI
// machinery come in through two small interfaces, so that tests run a real service on a
// temporary folder with a fake AI; a guide chat's button goes to the guide actions the
// home shell listens to.
//
//   AppPaneCore core(state);                  // the account, device, addresses, e-mail
//   ServicePaneBackend backend(services.chat(), core, services.guideActions(), &ai);
//
// Each operation goes to the service, the AI port or the guide actions; stopMirror alone
// does nothing, on purpose (the app's chat wiring follows the host, pane or no pane).

#include <functional>
#include <memory>

#include "ui/chat/chat_pane_backend.h"

namespace vq::app {
class ChatService;
struct AttachmentTransfer;
namespace rooms {
class GuideActions;
}
}  // namespace vq::app

namespace vq::chat {

// The application core as the pane reads it.
class PaneAppCore : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual std::optional<qint64> accountId() const = 0;
    // This device's vid, none before it registered (its own bots in a room's mentions).
    virtual std::optional<qint64> vid() const = 0;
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

// A build without the AI runner (the gallery, screen tests that run no turn): no turn to
// regenerate, reclassify or stop, the asking mode, and no switching. The app always hands
// the pane its TurnPaneAi.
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
    ServicePaneBackend(app::ChatService& service, PaneAppCore& core,
                       app::rooms::GuideActions& guides, PaneAiPort* ai = nullptr,
                       QObject* parent = nullptr);
    ~ServicePaneBackend() override;

    app::ChatService& service() const { return service_; }

    PaneState state() const override;

    QCoro::Task<> bindAndLoad() override;
    QCoro::Task<> ensureServer() override;
    QCoro::Task<> syncAccountHost() override;
    QCoro::Task<> reconcileHostAvailability() override;
    std::optional<QString> takeHostRevokedNotice() override;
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
    QCoro::Task<> toggleHighlight(QString threadId, int index, QString phrase) override;
    QCoro::Task<> askAiAbout(QString text) override;
    // The home shell takes it from the guide actions and opens the place.
    void requestGuideAction(const QString& actionId) override;
    QCoro::Task<> sendAgain(QString threadId, QString cid) override;
    std::optional<app::ChatMessage> takeBackUnsent(const QString& threadId,
                                                   const QString& cid) override;

    void cancelTransfer(const QString& id) override;
    QCoro::Task<> retryTransfer(QString id) override;

    QString shortDisplayName(const QString& email) const override;
    QString displayBotBadge(const QString& badge, const QString& author) const override;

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
    app::rooms::GuideActions& guides_;
    std::unique_ptr<PaneAiPort> idleAi_;
    PaneAiPort* ai_;
};

}  // namespace vq::chat
