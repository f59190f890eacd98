#pragma once
// The loopback approval server. Before each hooked tool call the engine's hook script
// posts the call here; the gate's verdict is answered at once (allow, deny) or, for an
// ask, held until the user approves or refuses it in the room. Every decision goes to
// the audit sink. One host per chat store, started on the first turn that needs it.
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "ai/rules/rule_audit.h"
#include "ai/rules/rule_gate.h"
#include "chat/ai_records.h"

namespace qhttp {
class Exchange;
class Server;
}  // namespace qhttp

namespace vq::app {

class AppTime;

class RuleApprovalHost : public QObject {
    Q_OBJECT
  public:
    // The header that carries the token, and the one that names the run whose engine
    // made the call (set from the engine's environment by the hook script).
    static constexpr const char* kTokenHeader = "x-vq-hook-token";
    static constexpr const char* kThreadHeader = "x-vq-hook-thread";
    static constexpr const char* kPath = "/hook/pretooluse";
    static constexpr qint64 kMaxBody = 1 << 20;

    struct Hooks {
        // May throw: the call then waits for the user ("gate-error"). The run is the one
        // the call is filed under ("" when none).
        std::function<GateVerdict(const QString& tool, const nlohmann::ordered_json& input,
                                  const QString& run)>
            judge;
        std::function<void()> changed;           // pending changed
        std::function<QString()> currentThread;  // the run, when the call names none
        // The thread a run's approvals show in; unset, the run's name is its thread.
        std::function<QString(const QString& run)> threadOf;
        std::function<void(const RuleAuditEvent&)> audit;  // may throw
        std::function<void(const QString&)> log;
    };

    RuleApprovalHost(AppTime& time, Hooks hooks, QObject* parent = nullptr);
    ~RuleApprovalHost() override;

    // Binds 127.0.0.1 on a port the system picks; later calls return at once. Throws
    // std::runtime_error when it cannot listen.
    void ensureStarted();
    bool started() const;
    QString endpoint() const;
    // Never logged; the hook files carry it.
    QString token() const { return token_; }

    QList<ApprovalRequest> pending() const;
    // The tool name and input of a hook event body (strict: a name that is not a text
    // reads as "", an input that is not an object as {}). Throws on a body that is not a
    // JSON object.
    static std::pair<QString, nlohmann::ordered_json> readHookEvent(const QByteArray& body);
    void resolve(const QString& id, bool ok);
    // Refuses every open approval of the run.
    void cancelAll(const QString& run);

  private:
    struct Waiter {
        QPointer<qhttp::Exchange> exchange;
        GateVerdict verdict;
        QString tool;
        QString run;
    };
    void handle(qhttp::Exchange* e);
    void judgeBody(qhttp::Exchange* e, const QByteArray& body, const QString& run);
    void ask(qhttp::Exchange* e, const QString& tool, const GateVerdict& v, const QString& run);
    void finish(const QString& id, bool ok);
    void record(RuleAuditKind kind, const QString& tool, const GateVerdict& v,
                const QString& outcome = {});
    void log(const QString& line) const;
    void notify() const;

    AppTime& time_;
    Hooks hooks_;
    std::unique_ptr<qhttp::Server> server_;
    QString token_;
    QList<ApprovalRequest> pending_;
    QHash<QString, Waiter> waiters_;
};

// The tool's pre-tool-use answers.
QByteArray hookAllowAnswer();
QByteArray hookDenyAnswer(const QString& reason);

}  // namespace vq::app
