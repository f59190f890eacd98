#pragma once
// The five AI engines the rooms can run: the fixed table, the model choices each offers,
// the extra command-line arguments (model, resume, no-exec), the lookup of an engine's
// program through the user's login shell, codex's one-time rules file, and the two
// lookups that read an engine's own logs to learn which model really answered.
//
// Everything here but the lookups is a pure function of the table. The lookups report a
// failure as "none" and never throw.
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/ai_records.h"

namespace vq::app {

class AiStreamParser;

// AiEngineKind (the five kinds, in the table's order) comes with the chat records.
enum class ResidentMode { none, claudeStreamJson, codexAppServer, agyStreamJson };

QString engineKindName(AiEngineKind kind);

struct AiEngineSpec {
    AiEngineKind kind;
    QString id;
    QString label;
    QString executable;  // empty for the custom engine
    QStringList argv;    // program first; the prompt goes to standard input
    bool liveAudit;
    std::optional<QString> baseUrlEnv;
    std::optional<QString> apiKeyEnv;
    std::optional<QStringList> toolLessArgv;

    // The table, in its fixed order.
    static const QList<AiEngineSpec>& all();
    // The first entry with that id; anything else is claude.
    static const AiEngineSpec& byId(const QString& id);

    const QList<ModelChoice>& modelChoices() const;
    QStringList modelArgv(const std::optional<QString>& model) const;
    QStringList resumeArgv(const QStringList& args, const QString& session) const;
    QStringList noExecArgv() const;
    ResidentMode residentMode() const;
    bool canResident() const { return residentMode() != ResidentMode::none; }
    std::unique_ptr<AiStreamParser> newParser() const;
    std::unique_ptr<AiStreamParser> newResidentParser() const;

    // Full path of the program through the login shell (runs a shell on every call), as
    // `sudoUser` when given, else as SUDO_USER when that is set.
    QCoro::Task<std::optional<QString>> resolveExecutablePath(
        std::optional<QString> sudoUser = std::nullopt) const;
    QCoro::Task<bool> isInstalled() const;
};

// ---- model choices
std::optional<ModelChoice> modelChoiceOf(const QList<ModelChoice>& list, const QString& id);
QString modelLabelOf(const QList<ModelChoice>& list, const QString& id);
QString modelLabelAny(const QString& id);
QString modelGlyphOf(const QList<ModelChoice>& list, const QString& id);
QString modelTierOf(const QString& model);
std::optional<QString> ladderUp(const QList<ModelChoice>& list, const QString& id);
std::optional<QString> ladderDown(const QList<ModelChoice>& list, const QString& id);

// ---- the login shell
// The fixed PATH prefix every engine lookup and run puts in front of the user's PATH
// (with one blank after the semicolon).
inline constexpr const char* kEnginePathPrefix =
    "export PATH=\"$HOME/.local/bin:$HOME/bin:/opt/homebrew/bin:/usr/local/bin:"
    "$HOME/.npm-global/bin:$HOME/.bun/bin:$PATH\"; ";
// The user's shell: SHELL, else the account's shell, else /bin/bash (Debian has no zsh by
// default).
QString engineShell();
// The program and arguments that run `script` in the user's login shell, through sudo
// as SUDO_USER when that is set.
struct ShellCommand {
    QString program;
    QStringList args;
};
ShellCommand loginShellCommand(const QString& script, const QString& sudoUser);

// ---- codex's rules file and the logs of codex and antigravity
// Where lines for the application log go (the app core wires its log here).
using EngineLog = std::function<void(const QString&)>;
void setEngineLog(EngineLog log);
void engineLog(const QString& line);

std::optional<QString> codexRulesDir();
// Once per process; never throws.
QCoro::Task<> ensureCodexRules();
// Tests only: lets ensureCodexRules run again.
void resetCodexRulesOnceForTest();
std::optional<QString> codexAnsweredModel(const QString& sessionId);
std::optional<QString> antigravityAnsweredModel(const QString& conversationId);

}  // namespace vq::app
