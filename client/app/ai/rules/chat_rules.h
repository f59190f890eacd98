#pragma once
// The rule machinery of one chat store (the main service or a guest's member store):
// the layered rules of a turn's prompt, the approval hook installed for the engine when
// a rule must be enforced, the pending approvals mirrored into the threads (so they
// travel to mirrors and guests), the user's answers, the enforcement mode and the audit
// log. A guest store adds the public host's guards (no commands without the exec right,
// files only inside the member's folders).
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ai/rules/rule_approval.h"
#include "ai/rules/rule_audit.h"
#include "ai/rules/rule_gate.h"
#include "ai/rules/rule_pack.h"
#include "ai/run/ai_seams.h"
#include "chat/turn_rooms.h"

namespace vq::app {

struct AiEngineSpec;
class AppTime;

class ChatRules : public QObject {
    Q_OBJECT
  public:
    struct Options {
        QString basePackPath = QStringLiteral(":/assets/rules/l0_base.md");
    };
    static constexpr const char* kEnforceFile = "rule_enforce.json";
    static constexpr const char* kUserRulesFile = "rules_l2.md";

    ChatRules(AppTime& time, TurnRooms& rooms, Options options);
    ChatRules(AppTime& time, TurnRooms& rooms) : ChatRules(time, rooms, Options{}) {}
    ~ChatRules() override;

    // The prompt's rules block; keeps the merged rules for the gate.
    QString mergedRules(bool dev, const QString& mainFolder, const QString& folder, bool chat);
    const QList<RuleItem>& currentRules() const { return current_; }
    // Only keeps the merged rules for the gate and the hook (`report`: log what was
    // ignored or demoted); for a hook that must be in place before the prompt is built.
    void mergeRules(const QString& mainFolder, const QString& folder, bool report);

    // How the tool calls of a run are judged when the run is not the account's own:
    // another account's member asked for it, or it runs in a member's store of a public
    // host. Such a run never runs without the hook.
    using TurnGuard = RunGuard;
    // How the gate judges the tool calls of a run under that guard working in `cwd`.
    static RuleGate::Call gateCall(const TurnGuard& guard, const QString& cwd);

    // Where a run goes and its hook, decided once for every run, one-shot or resident,
    // before anything starts: the account's own run gets the hook its rules ask for (or
    // none); a guarded run (HookAsk::guard, or any run of a member's store) is hooked on
    // the one engine kind that enforces the guard, goes tool-less to the lender of a
    // borrowed engine, and is refused on every other kind (GuardRefused, the room is told
    // why). A hooked run is registered under a name of its own until cancelApprovals,
    // held to the guard the hook names.
    RunHook installRuleHook(const AiEngineSpec& spec, const HookAsk& ask);
    // The run's open approvals are refused (its hooked run ended); another run's, of the
    // same thread or not, stay. A later registration of the same name is left alone.
    void cancelApprovals(const RunHook& run);
    // What a guarded run refused on this engine says in the room; `device` names this
    // device for the room's readers on theirs (empty: not known).
    static QString guardRefusal(const AiEngineSpec& spec, bool publicHost,
                                const std::optional<QString>& failure, const QString& device);

    // Each thread takes its open approvals, through the store (told at once, written
    // with the thread's next edit); the threads that changed.
    static QList<ThreadPtr> applyApprovalsToThreads(RoomStore& store,
                                                    const QList<ThreadPtr>& threads,
                                                    const QList<ApprovalRequest>& pending);
    void syncApprovals();
    // A thread whose record just came in whole from another host (a room this device is a
    // bot of) shows again the calls this device's runs wait on there.
    void showOwnApprovals(const QString& threadId);

    // A guest store's turn runs only inside the member's folders.
    QString clampCwd(const QString& cwd) const;
    void refreshGuardRoots();
    const QStringList& guardRoots() const { return roots_; }
    // Where a guest store's allowed roots come from besides its threads' folders: the
    // shares granted to the member and the member's folders on this host.
    std::function<QStringList()> memberRoots;
    // Whether this is a guest store and whether its member may run commands; the
    // store's own flags unless set.
    std::function<bool()> guestStore;
    std::function<bool()> guestMayExecute;

    QList<nlohmann::ordered_json> ruleAuditJson(int n);
    QCoro::Task<QList<RuleAuditEvent>> ruleAuditRecent();
    static RuleEnforceMode ruleEnforceModeFromAudit(const QList<RuleAuditEvent>& events);
    RuleEnforceMode enforceMode();
    // Throws std::runtime_error (the user's language) on a device whose rooms live on
    // another device.
    QCoro::Task<> setRuleEnforceMode(RuleEnforceMode mode);

    QCoro::Task<> resolveApproval(QString id, bool ok);
    // The user's answer given on the screen of thread `threadId` of this device's own
    // store: it reaches the approval only when it is filed under that thread (here, or
    // on the room host, which checks the room it is sent with); another id is left alone.
    QCoro::Task<> resolveThreadApproval(QString threadId, QString id, bool ok);
    void resolveApprovalLocal(const QString& id, bool ok);
    QList<ApprovalRequest> pendingApprovals() const;
    // Every open approval of the approval host, whatever thread it is for.
    QList<ApprovalRequest> pendingAll() const;

    RuleApprovalHost* approvalHost() const { return host_.get(); }
    // The approval endpoint and a digest of its token (never the token itself), empty
    // while no approval host runs: a warm engine whose hook calls an older endpoint or
    // token cannot be reused.
    QString approvalSignature() const;
    RuleAuditWriter& audit() { return audit_; }

  signals:
    void changed();

  private:
    // A device whose rooms live on another device hands its user's answer to that host.
    QCoro::Task<> forwardApproval(std::optional<QString> room, QString id, bool ok);
    QList<RuleItem> baseLayer();
    QList<RuleItem> fileLayer(const QString& path, const QString& label) const;
    GateVerdict judge(const QString& tool, const nlohmann::ordered_json& input, const QString& run);
    void log(const QString& line) const { rooms_.log(line); }
    QString deviceName() const;
    void ensureHost();
    bool isGuest() const { return guestStore ? guestStore() : rooms_.isGuestStore(); }
    bool mayExecute() const {
        return guestMayExecute ? guestMayExecute() : rooms_.publicHostAllowExec();
    }

    // One hooked run, by the name its engine's hook calls carry.
    struct HookedRun {
        QString thread;  // where its approvals show
        QString cwd;
        std::optional<TurnGuard> guard;
        quint64 serial = 0;
    };

    AppTime& time_;
    TurnRooms& rooms_;
    Options opt_;
    std::optional<QList<RuleItem>> base_;
    QList<RuleItem> current_;
    QStringList roots_;
    QHash<QString, HookedRun> runs_;
    QStringList hookedRuns_;  // their names, the last begun last
    quint64 runSerial_ = 0;
    std::optional<std::pair<QString, RuleEnforceMode>> mode_;  // by chat directory
    std::unique_ptr<RuleApprovalHost> host_;
    RuleAuditWriter audit_;
};

}  // namespace vq::app
