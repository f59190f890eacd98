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
    // The rule hook's extra arguments for a thread (none until the rules are wired).
    std::function<QStringList(const AiEngineSpec&, const QString& threadId)> installRuleHook;
    // Cancels the thread's open approvals when a hooked run ends.
    std::function<void(const QString& threadId)> cancelApprovals;
    // The folder of the last run.
    QString lastCwd;
};

}  // namespace vq::app
