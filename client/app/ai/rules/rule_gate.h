#pragma once
// The tool-call gate: for one tool call an AI engine is about to make, allow it, ask the
// user first, or refuse it. A public host's guards come first (no shell commands for a
// member without the exec right, file access only inside the member's folders, and no
// change to the AI tools' or git's settings there), then the two enforced signature rules
// of the rule pack, then (for a turn another account started) the user's approval of
// every other shell command. In a guarded turn a tool that reaches past the files it
// names (a URL fetch, a web search, any tool the guard does not know) counts as a
// command. Its texts are Korean only: the
// room shows them whatever the app language.
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "ai/rules/rule_pack.h"

namespace vq::app {

enum class GateDecision { allow, ask, deny };

struct GateVerdict {
    GateDecision decision = GateDecision::allow;
    QString ruleId;
    QString ruleTitle;  // the user-facing reason
    QString detected;   // what was recognised
    QString subject;    // the clipped command or path

    friend bool operator==(const GateVerdict&, const GateVerdict&) = default;
};

// passAll: the user lets every call pass without stopping.
enum class RuleEnforceMode { ask, passAll };
RuleEnforceMode ruleEnforceModeOf(const QString& text);
QString ruleEnforceModeName(RuleEnforceMode m);

struct GateSignature {
    QString label;
    QString pattern;
};

namespace RuleGate {

struct Call {
    QStringList allowedRoots;  // folders a public-host member may touch
    bool noExec = false;       // shell commands are forbidden
    QString cwd;               // the turn's working folder
    QStringList chatRoots;     // conversation-record folders never to be touched
    bool guardOn = false;      // the path guard is active
    bool askExec = false;      // every shell command waits for the user's approval
};

GateVerdict judge(const Call& call, const nlohmann::ordered_json& input, const QString& tool,
                  const QList<RuleItem>& rules);

const QList<GateSignature>& destructiveSignatures();
const QList<GateSignature>& outboundSignatures();

QString commandOf(const nlohmann::ordered_json& input);
QStringList pathsOf(const nlohmann::ordered_json& input);
bool isMutatingTool(const QString& tool, const nlohmann::ordered_json& input);
QString normalizePath(const QString& path, const QString& cwd);
bool isUnder(const QString& path, const QString& root);
QString clip(const QString& text);

// Where an absolute path leads in the file system: every part is looked at without
// following it, a link (whether or not its target exists) is replaced by its target, ".."
// goes up from where the walk is, and what does not exist is kept as written. Empty when
// the links do not end (a loop). The guard compares these, so a link inside an allowed
// folder cannot lead out of it, not even to a file that is still to be made.
QString resolvedPath(const QString& path);

}  // namespace RuleGate

}  // namespace vq::app
