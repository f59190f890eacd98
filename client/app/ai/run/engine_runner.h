#pragma once
// One-shot engine runs: the engine's command goes through the user's login shell, the
// prompt to its standard input, and its output through the engine's parser into live
// progress and an AiResult. Under borrowed inference the local tool's API base URL
// points at the room host (TIER-1), or, without a local tool, the prompt goes to the
// host's "/compute" route (TIER-2).
//
// Flow of runAi:
//   1. engine from the store's context; where the run goes and its hook, decided once
//      by the rules (a guarded run refused, or sent tool-less to the lender)
//   2. borrowed → TIER-1 environment or TIER-2 client
//   3. argument list: tool-less / no-exec / hook / model / resume
//   4. spawn through the login shell (sudo -u SUDO_USER when set), recorded by run key
//   5. prompt in, standard input closed; lines → parser → coalesced progress
//   6. end: a stop is an answer ending "⏹ 중단됨"; a missing or crashed engine is a
//      setup message; another failure is an error text; else the answer
#include <QList>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ai/engine/ai_engine.h"
#include "ai/run/ai_result.h"
#include "ai/run/ai_seams.h"
#include "ai/run/engine_process.h"
#include "ai/run/run_registry.h"
#include "util/app_time.h"

class QNetworkAccessManager;

namespace vq::app {

using ProgressFn = std::function<void(const QString& reply, const QList<AiAction>& actions)>;

// Where a run works when its folder is blank or cannot be used.
enum class CwdUse {
    fallBack,         // where the app runs
    required,         // nowhere: the run fails (a guarded turn works in its folder or not at all)
    privateWhenNone,  // the run's own private temporary folder (an answer for another device)
};

struct RunRequest {
    QString prompt;
    QString cancelKey;
    bool chatOnly = false;  // a tool-less answer
    QString cwd;
    CwdUse cwdUse = CwdUse::fallBack;
    std::optional<QString> model;
    ProgressFn onProgress;
    std::optional<QString> remoteKey;
    bool remoteWarm = false;
    std::optional<QString> session;
    // The prompt carries another account's text: a run on the host's "/compute" says so,
    // and the host answers it without tools.
    bool otherAccount = false;
    // The run is not the account's own (another account asked for it): it goes ahead
    // only on an engine that enforces this guard, or tool-less at the lender of a
    // borrowed engine; anything else refuses it (GuardRefused).
    std::optional<RunGuard> guard;
};

// The environment an engine gets on top of the inherited one, in a fixed order.
using EngineEnv = std::map<QString, QString>;

class EngineRunner : public QObject {
    Q_OBJECT
  public:
    // The API key a borrowed run hands the local tool: the room host ignores it.
    static constexpr const char* kBorrowedApiKey = "qz-rb-lendingmodel-stubx";
    static constexpr qint64 kComputeConnectMs = 8000;
    static constexpr qint64 kComputeAnswerMs = 360000;

    EngineRunner(AppTime& time, AiCoreSeam& core, EngineContext& ctx, RunRegistry& runs,
                 QObject* parent = nullptr);
    ~EngineRunner() override;

    QCoro::Task<AiResult> runAi(RunRequest req);
    // One answer of the host's "/compute"; `otherAccount`: the prompt carries another
    // account's text (the host answers it without tools, in a folder of its own).
    QCoro::Task<AiResult> runRemoteCompute(QString prompt, QString cancelKey, ProgressFn onProgress,
                                           std::optional<QString> remoteKey, bool remoteWarm,
                                           bool otherAccount = false);

    // Starts the engine's command through the login shell in `cwd` (see CwdUse for a blank
    // or unusable one). Throws ChatSetupNeeded for an empty custom command, AiError when
    // the run has no folder it may work in.
    std::unique_ptr<EngineProcess> spawnEngine(const AiEngineSpec& spec, const QStringList& argv,
                                               const EngineEnv& env, const QString& cwd,
                                               CwdUse use = CwdUse::fallBack);
    static void killTree(EngineProcess& process) { process.killTree(); }

    static QString engineMissingMessage(const AiEngineSpec& spec);
    static QString crashMessage(const AiEngineSpec& spec, int signal);
    QStringList noExecArgs(const AiEngineSpec& spec) const;
    // The script the login shell runs: the PATH prefix, the exported variables, then the
    // command (exec'd for a table engine, so that its death by signal is the shell's).
    static QString engineScript(const AiEngineSpec& spec, const QStringList& argv,
                                const QString& customCommand, const EngineEnv& env);

  private:
    QNetworkAccessManager& network();

    AppTime& time_;
    AiCoreSeam& core_;
    EngineContext& ctx_;
    RunRegistry& runs_;
    QNetworkAccessManager* nam_ = nullptr;
};

// POSIX shell quoting: plain words as they are, '' for an empty one, everything else in
// single quotes.
QString shellQuote(const QString& arg);

}  // namespace vq::app
