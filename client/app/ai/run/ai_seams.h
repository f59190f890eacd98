#pragma once
// What the engine runs need from outside this library, as small interfaces the app
// wires to the chat room service and the app core: who engines run as, the store's
// engine settings, and the registry through which a stop reaches a running run.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace vq::app {

struct AiEngineSpec;

// The app core's side.
class AiCoreSeam {
  public:
    virtual ~AiCoreSeam() = default;
    // The user engines run as when the app itself runs under sudo; empty: this process's
    // user.
    virtual QString sudoUser() const { return qEnvironmentVariable("SUDO_USER"); }
    // The account's chat directory (rules, hook script and job files live there).
    virtual QString chatDir() const { return {}; }
    // One line of the application log; never fails the caller.
    virtual void log(const QString& line) = 0;
};

// How the tool calls of a run are held when the run is not the account's own: another
// account asked for it, or it runs in a member's store of a public host. Such a run
// goes ahead only on an engine that enforces it.
struct RunGuard {
    QStringList roots;        // the only folders its file tools reach
    QStringList chatRoots;    // conversation records, never opened
    bool refuseExec = false;  // shell commands are refused
    bool askExec = false;     // each shell command waits for the user's approval
};

// What a run asks of the rule hook before anything starts.
struct HookAsk {
    QString thread;  // where its approvals show (the thread's key)
    QString cwd;     // its working folder
    std::optional<RunGuard> guard;
    bool borrowed = false;  // inference is borrowed from the room host
    bool chatOnly = false;  // a tool-less answer
    // The name to file the run's calls under: a warm engine's, whose hook names it
    // already; "" for a new one.
    QString run;
};

// Where a run goes and what holds it. Every run has its own name, which its engine's
// hook calls carry: its approvals, working folder and guard are its own, and its end
// touches nothing of another run, whatever thread they share.
struct RunHook {
    // Tool-less on the lender's "/compute" (a borrowed engine's guarded run): nothing
    // runs here.
    bool toLender = false;
    QStringList args;  // the engine's extra arguments; none: no hook
    QString run;       // "" without a hook
    quint64 serial = 0;
    // The guard its hook holds the run to; none for a run that is the account's own.
    std::optional<RunGuard> guard;
    bool hooked() const { return !run.isEmpty(); }
};

// The engine settings and flags of one chat store (the main store or a guest's member
// store).
struct EngineContext {
    QString engineId = QStringLiteral("claude");
    QString customCommand;
    // Inference is borrowed from the account's room host.
    bool borrowed = false;
    // "address:port" of the room host's API; none while the device list does not know it.
    std::function<std::optional<QString>()> hostAuthority;
    // A member store of another account's member, and whether that member's AI may run
    // commands here.
    bool guestStore = false;
    bool guestMayExecute = true;
    // Decides where a run goes and puts its hook in place (unset: no rules are wired, and
    // a guarded run does not run). Throws GuardRefused for a guarded run this engine
    // cannot hold.
    std::function<RunHook(const AiEngineSpec&, const HookAsk&)> installRuleHook;
    // A hooked run ended: its open approvals are refused.
    std::function<void(const RunHook&)> cancelApprovals;
};

}  // namespace vq::app
