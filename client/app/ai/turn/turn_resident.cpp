// Turns on resident engines: whether a thread's warm process can take the turn as it
// is, the turn on it (a cold start when there is none), the fall-back to a one-shot run
// when it cannot answer, the ban of a kind whose cold starts keep failing, and the warm
// engines the room host keeps for other devices' "/compute".
//
// A turn on a resident engine (runAiResident):
//   1 a model switch in place, or a new engine (residentAtModel)
//   2 a cold start, when memory allows another engine (startResident)
//   3 the turn, inside the host's gate
//   4 what the engine answered, logged
//   5 a stop of the user
//   6 no answer: the engine goes, the turn runs once as a one-shot run
//   7 the answer and the model that gave it
#include <QScopeGuard>

#include "ai/engine/ai_engine.h"
#include "ai/engine/progress_coalescer.h"
#include "ai/engine/stream_parsers.h"
#include "ai/engines/resident_protocols.h"
#include "ai/turn/ai_turns.h"
#include "ai/turn/text_util.h"
#include "util/app_time.h"

namespace vq::app {

using namespace turn_text;

namespace {

QString failureText(const std::exception& e) {
    if (const auto* ai = dynamic_cast<const AiError*>(&e)) return ai->message();
    return QString::fromUtf8(e.what());
}

QString yesNo(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

void killEngineTree(EngineProcess& process) {
    EngineRunner::killTree(process);
}

// The log line of a turn on a resident engine.
QString residentDoneLine(bool cold, qint64 ms, const ResidentEngine& engine,
                         const AiStreamParser& parser, bool gotResult, int pool) {
    QString done = u8("runAi RESIDENT ") + (cold ? u8("cold") : u8("warm")) + u8(" done ") +
                   QString::number(ms) + u8("ms alive=") + yesNo(!engine.dead()) + u8(" result=") +
                   yesNo(gotResult) + u8(" replyLen=") +
                   QString::number(parser.replySoFar().size()) + u8(" actions=") +
                   QString::number(parser.actions().size()) + u8(" turns=") +
                   QString::number(engine.turns()) + u8(" pool=") + QString::number(pool);
    if (parser.inputTokens() || parser.cachedTokens())
        done += u8(" in=") + QString::number(parser.inputTokens().value_or(0)) + u8(" cached=") +
                QString::number(parser.cachedTokens().value_or(0));
    return done;
}

// The turn came to its end: a result, or a completion (codex reports a refused turn
// that way, without an answer).
bool answered(const AiStreamParser& parser) {
    return parser.result().has_value() || parser.done();
}

}  // namespace

// ---- the port's drops (never awaited by the chat service)

void AiTurns::dropResident(TurnRooms& rooms, const QString& threadId, bool force) {
    pool_->drop(keyOf(rooms, threadId), killEngineTree, force);
}

void AiTurns::dropAllResident(bool force) {
    pool_->dropAll(killEngineTree, force);
}

// ---- bans

bool AiTurns::residentBanned(AiEngineKind kind) {
    const int k = static_cast<int>(kind);
    const auto it = residentBanUntil_.constFind(k);
    if (it == residentBanUntil_.constEnd()) return false;
    if (time_.monotonicMs() < *it) return true;
    residentBanUntil_.remove(k);
    residentFails_.remove(k);
    return false;
}

void AiTurns::residentFailed(AiEngineKind kind) {
    const int k = static_cast<int>(kind);
    const int count = ++residentFails_[k];
    if (count < 2) return;
    residentBanUntil_[k] = time_.monotonicMs() + kResidentBanMs;
    log(u8("resident: ") + engineKindName(kind) + u8(" 콜드 연속 ") + QString::number(count) +
        u8("회 실패 → 10분간 종전 경로"));
}

// ---- the plan

QCoro::Task<std::optional<ResidentPlan>> AiTurns::planResident(TurnRooms& store, ThreadPtr thread,
                                                               QString cwd,
                                                               std::optional<RunGuard> guard) {
    // The thread's engine is kept under its key.
    const QString threadKey = keyOf(store, thread->id);
    syncEngineContext();
    const AiEngineSpec& spec = engine();
    if (!opt_.residentEngines || !spec.canResident() || residentBanned(spec.kind))
        co_return std::nullopt;

    // Where the turn goes and its hook, decided as for every run (a guarded turn the
    // engine cannot hold is refused here). A warm engine keeps the hook it started with,
    // so the hook follows this turn's rules, merged here before the prompt merges them
    // again; its calls carry the name the engine was started with.
    QString folder, parentFolder;
    if (thread->isRoom) {
        folder = thread->folder.value_or(QString()).trimmed();
        if (thread->parentId)
            if (ThreadPtr parent = store.thread(*thread->parentId))
                parentFolder = parent->folder.value_or(QString());
    }
    rules_->mergeRules(parentFolder, folder, false);
    HookAsk ask;
    ask.thread = threadKey;
    ask.cwd = cwd;
    ask.guard = guard;
    ask.borrowed = borrowed();
    if (const auto warm = pool_->get(threadKey)) ask.run = warm->book.hookRun;
    ResidentPlan plan;
    plan.runHook = ctx_.installRuleHook(spec, ask);
    // Gone to the lender: nothing runs here, and no warm process is kept for it.
    if (plan.runHook.toLender) co_return std::nullopt;
    // Made a hooked run: the turn that asked ends it, whatever happens next.
    auto keepHook = qScopeGuard([this, &plan] {
        if (plan.runHook.hooked()) rules_->cancelApprovals(plan.runHook);
    });

    // Borrowed inference: the local tool against the room host, keyed by the host.
    QString key;
    if (borrowed()) {
        if (!spec.baseUrlEnv) co_return std::nullopt;
        auto resolveExecutablePathTask = spec.resolveExecutablePath(sudoUser());
        const auto tool = co_await std::move(resolveExecutablePathTask);
        const auto authority = ctx_.hostAuthority ? ctx_.hostAuthority() : std::nullopt;
        if (!tool || !authority) co_return std::nullopt;
        plan.env[*spec.baseUrlEnv] = QStringLiteral("http://") + *authority;
        if (spec.apiKeyEnv)
            plan.env[*spec.apiKeyEnv] = QString::fromLatin1(EngineRunner::kBorrowedApiKey);
        key = *authority;
    }
    const QStringList& hookArgs = plan.runHook.args;
    // The hook files the engine's calls under its own run, whatever else runs.
    if (plan.runHook.hooked()) plan.env[QStringLiteral("VQ_HOOK_THREAD")] = plan.runHook.run;
    if (spec.kind == AiEngineKind::codex) co_await ensureCodexRules();

    plan.mode = spec.residentMode();
    plan.argv = residentArgv(spec, runner_->noExecArgs(spec) + hookArgs);
    // The approval endpoint and its token join the signature with the rules; the token
    // itself never reaches a log line.
    const QChar sep(0x0001);
    const QString approval = plan.runHook.hooked() ? rules_->approvalSignature() : QString();
    plan.signature = (QStringList(plan.argv) << cwd << key << approval).join(sep);
    plan.model = thread->modelFor(spec.kind);

    std::shared_ptr<ResidentEngine> engine = pool_->get(threadKey);
    if (engine) {
        const qint64 since = engine->book.since;
        QString reason;
        if (engine->busy())
            reason = u8("이미 턴 진행 중");
        else if (engine->signature() != plan.signature)
            reason = u8("설정(argv·cwd·훅) 변경");
        else if (since < 1 || since > thread->messages.size() ||
                 keyAt(*thread, since) != engine->book.lastAnswer)
            reason = u8("대화 문맥 불일치");
        if (reason.isEmpty()) {
            plan.engine = engine;
        } else {
            log(u8("resident: 스레드 ") + threadKey + u8(" 콜드 재기동 — ") + reason);
            co_await pool_->drop(threadKey, killEngineTree, engine->busy());
        }
    }
    keepHook.dismiss();
    co_return plan;
}

// ---- the turn

QCoro::Task<AiResult> AiTurns::runAiResident(ThreadPtr thread, ResidentPlan plan, QString prompt,
                                             QString cwd, AiProgressFn progress,
                                             PromptOptions full) {
    // The thread's engine and runs are kept under its key. The plan's hooked run is the
    // turn's to end.
    const QString key = keyOf(storeOf(full), thread->id);
    // The app is stopping: no engine starts or takes a turn any more.
    if (runs_.closed()) co_return stoppedResult({});
    const AiEngineSpec& spec = engine();
    RunRequest oneShot;
    oneShot.prompt = prompt;
    oneShot.cancelKey = key;
    oneShot.cwd = cwd;
    oneShot.cwdUse = cwdUseOf(plan.runHook.guard);
    oneShot.onProgress = progress;
    oneShot.model = plan.model;
    oneShot.guard = plan.runHook.guard;

    // 1: a model switch in place, or a new engine.
    auto switching = residentAtModel(key, plan);
    std::shared_ptr<ResidentEngine> engine = co_await std::move(switching);

    // 2: a cold start, when memory allows another engine (else the turn fails with it).
    const bool cold = !engine;
    if (cold) {
        auto starting = startResident(key, plan, cwd);
        engine = co_await std::move(starting);
        if (!engine) co_return co_await runAi(oneShot);
        // The stop came while the engine started: it never joins the pool.
        if (runs_.closed()) {
            co_await engine->close(true, killEngineTree);
            co_return stoppedResult({});
        }
        engine->recordModel(plan.model);
        // Its hook calls carry this name for as long as it lives.
        engine->book.hookRun = plan.runHook.run;
        pool_->put(engine, killEngineTree);
    }

    // 3: the turn, inside the host's gate.
    std::unique_ptr<AiStreamParser> parser = spec.newResidentParser();
    AiStreamParser* p = parser.get();
    ProgressCoalescer coalescer(time_, [&progress](const QString& reply, const QList<AiAction>& a) {
        if (progress) progress(reply, a);
    });
    std::function<void()> onChange = [p, &coalescer] {
        coalescer.pushLazy([p] { return std::make_pair(p->replySoFar(), p->actions()); });
    };
    EngineProcess* process = engine->process();
    runs_.addProcess(key, process);
    const qint64 started = time_.monotonicMs();
    std::optional<QString> turnError;
    std::function<QCoro::Task<>()> action = [engine, prompt, p, onChange]() -> QCoro::Task<> {
        co_await engine->runTurn(prompt, *p, onChange);
    };
    try {
        co_await load_.gate.run<void>(action);
    } catch (const std::exception& e) {
        turnError = failureText(e);
    }
    coalescer.flush();
    runs_.removeProcess(key, process);

    // 4: what the engine answered.
    const QString answer = parser->replySoFar();
    const bool gotResult = answered(*parser);
    log(residentDoneLine(cold, time_.monotonicMs() - started, *engine, *parser, gotResult,
                         pool_->length()));

    // 5: a stop of the user.
    if (runs_.takeStopped(key)) {
        co_await pool_->drop(key, killEngineTree, true);
        AiResult out;
        out.text = answer.isEmpty() ? u8("⏹ 중단됨") : answer + u8("\n\n⏹ 중단됨");
        out.actions = parser->actions();
        out.model = engine->model();
        out.stopped = true;
        co_return out;
    }

    const auto* codex = dynamic_cast<const CodexAppServerParser*>(p);
    const QString codexFailure = codex ? codex->error().value_or(QString()) : QString();
    // 6: no answer: the engine goes, the turn runs the ordinary way once (not while the
    // app stops: the engine went with the stop).
    if (!gotResult || turnError) {
        co_await pool_->drop(key, killEngineTree, true);
        if (runs_.closed()) co_return stoppedResult(answer, parser->actions());
        if (cold) residentFailed(spec.kind);
        QString line = u8("resident: 턴 실패");
        if (!codexFailure.isEmpty()) line += u8(" codexTurnFailure=") + codexFailure;
        if (const auto code = engine->exitCode())
            line += u8(" exit=") + QString::number(*code) + u8(" errLen=") +
                    QString::number(engine->stderrText().size());
        const QString err = turnError ? *turnError : engine->stderrText();
        if (!err.isEmpty()) line += u8(" err=\"") + err + u'"';
        log(line + u8(" → 종전 runAi로 재시도"));
        // A warm prompt holds only what is new: the one-shot run needs all of it.
        if (!cold) {
            auto building = buildPrompt(thread, full);
            const BuiltPrompt built = co_await std::move(building);
            oneShot.prompt = built.text;
        }
        co_return co_await runAi(oneShot);
    }

    // 7: the answer; the kind's failed cold starts are forgotten.
    residentFails_.remove(static_cast<int>(spec.kind));
    AiResult out;
    out.actions = parser->actions();
    // The model the engine says answered, else the one it was set to.
    out.model = parser->model() ? parser->model() : engine->model();
    if (answer.trimmed().isEmpty() && !codexFailure.isEmpty()) {
        log(u8("resident: codex 턴 거절 ") + codexFailure);
        out.text = u8("⚠️ ") + spec.label + u8(" 오류: ") + codexFailure;
        co_return out;
    }
    out.text = answer.trimmed().isEmpty() ? u8("(빈 응답)") : answer;
    co_return out;
}

QCoro::Task<std::shared_ptr<ResidentEngine>> AiTurns::residentAtModel(QString key,
                                                                      ResidentPlan plan) {
    std::shared_ptr<ResidentEngine> engine = plan.engine;
    if (!engine || engine->model() == plan.model) co_return engine;
    // Back to the tool's own choice ("auto") no switch can express: a new engine.
    std::optional<bool> switched = false;
    if (plan.model) {
        try {
            switched = co_await engine->setModel(*plan.model);
        } catch (const std::exception&) {
            switched.reset();
        }
    }
    if (switched && !*switched) co_await pool_->drop(key, killEngineTree, false);
    if (!switched || !*switched) engine.reset();
    co_return engine;
}

QCoro::Task<std::shared_ptr<ResidentEngine>> AiTurns::startResident(QString key, ResidentPlan plan,
                                                                    QString cwd) {
    const AiEngineSpec& spec = engine();
    pool_->admit();
    QStringList argv = plan.argv;
    if (plan.mode != ResidentMode::codexAppServer && plan.model)
        argv << QStringLiteral("--model") << *plan.model;
    const EngineEnv env = plan.env;
    ResidentEngine::SpawnFn spawn = [this, &spec, argv, env, cwd,
                                     use = cwdUseOf(plan.runHook.guard)] {
        return runner_->spawnEngine(spec, argv, env, cwd, use);
    };
    ResidentEngine::LogFn logFn = [this](const QString& line) { log(line); };
    std::unique_ptr<ResidentProtocol> proto = residentProtocolFor(
        plan.mode, cwd.isEmpty() ? std::nullopt : std::optional<QString>(cwd), plan.model);
    std::optional<QString> failure;
    std::shared_ptr<ResidentEngine> engine;
    try {
        auto startTask =
            ResidentEngine::start(time_, plan.signature, logFn, spawn, key, std::move(proto));
        engine = co_await std::move(startTask);
    } catch (const std::exception& e) {
        failure = failureText(e);
    }
    if (!failure) co_return engine;
    log(u8("resident: 기동 실패 → 콜드 runAi (") + *failure + u')');
    // A start that keeps failing costs every turn its wait: it counts like a cold turn
    // that failed.
    residentFailed(spec.kind);
    co_return {};
}

// ---- other devices' "/compute"

QCoro::Task<AiResult> AiTurns::runGuestCompute(QString prompt, std::optional<qint64> usageKey,
                                               QString runKey, QString residentKey,
                                               AiProgressFn onProgress, bool warm,
                                               bool fromOtherAccount) {
    const InFlight running(*this);
    if (runs_.closed()) co_return stoppedResult({});
    syncEngineContext();
    const AiEngineSpec& spec = engine();
    if (!opt_.residentEngines || spec.kind != AiEngineKind::claude || residentBanned(spec.kind) ||
        borrowed()) {
        // Nothing warm is kept for the guest: a follow-up that counts on it starts over.
        if (warm) throw RemoteColdRequired();
        auto computeChatTask = computeChat(std::move(prompt), std::move(runKey),
                                           std::move(onProgress), fromOtherAccount);
        co_return co_await std::move(computeChatTask);
    }
    QStringList argv = spec.toolLessArgv.value_or(spec.argv);
    argv << QStringLiteral("--input-format") << QStringLiteral("stream-json");
    const QString signature = argv.join(u'|');
    std::shared_ptr<ResidentEngine> engine = pool_->get(residentKey);
    if (engine && (engine->signature() != signature || engine->busy())) {
        co_await pool_->drop(residentKey, killEngineTree, true);
        engine.reset();
    }
    const bool cold = !engine;
    if (cold) {
        if (warm) throw RemoteColdRequired();
        pool_->admit();
        ResidentEngine::SpawnFn spawn = [this, &spec, argv] {
            // The engine works in a private folder that lives as long as it does.
            return runner_->spawnEngine(spec, argv, {}, QString(), CwdUse::privateWhenNone);
        };
        ResidentEngine::LogFn logFn = [this](const QString& line) { log(line); };
        std::optional<QString> failure;
        try {
            auto startTask = ResidentEngine::start(time_, signature, logFn, spawn, residentKey,
                                                   std::make_unique<ClaudeResidentProtocol>());
            engine = co_await std::move(startTask);
        } catch (const std::exception& e) {
            failure = failureText(e);
        }
        if (failure) {
            log(u8("guestCompute: 기동 실패 → 일회성 경로 (") + *failure + u')');
            auto computeChatTask = computeChat(std::move(prompt), std::move(runKey),
                                               std::move(onProgress), fromOtherAccount);
            co_return co_await std::move(computeChatTask);
        }
        if (runs_.closed()) {
            co_await engine->close(true, killEngineTree);
            co_return stoppedResult({});
        }
        pool_->put(engine, killEngineTree);
    }

    ClaudeStreamParser parser;
    AiStreamParser* p = &parser;
    ProgressCoalescer coalescer(time_,
                                [&onProgress](const QString& reply, const QList<AiAction>& a) {
                                    if (onProgress) onProgress(reply, a);
                                });
    std::function<void()> onChange = [p, &coalescer] {
        coalescer.pushLazy([p] { return std::make_pair(p->replySoFar(), p->actions()); });
    };
    EngineProcess* process = engine->process();
    runs_.addProcess(runKey, process);
    const qint64 startedWall = time_.nowMs();
    const qint64 started = time_.monotonicMs();
    std::function<QCoro::Task<>()> action = [engine, prompt, p, onChange]() -> QCoro::Task<> {
        co_await engine->runTurn(prompt, *p, onChange);
    };
    bool failed = false;
    try {
        co_await load_.gate.run<void>(action);
    } catch (const std::exception&) {
        failed = true;
    }
    coalescer.flush();
    runs_.removeProcess(runKey, process);
    runs_.takeStopped(runKey);
    load_.usage.record(usageKey ? QString::number(*usageKey) : QString(), startedWall,
                       time_.monotonicMs() - started);

    if (failed || !parser.result()) {
        co_await pool_->drop(residentKey, killEngineTree, true);
        log(u8("guestCompute: 턴 중 엔진 종료 → cold_required"));
        throw RemoteColdRequired();
    }
    const QString answer = parser.replySoFar();
    log(u8("guestCompute ") + (cold ? u8("cold") : u8("warm")) + u8(" done key=") + residentKey +
        u8(" replyLen=") + QString::number(answer.size()) + u8(" pool=") +
        QString::number(pool_->length()));
    AiResult out;
    out.text = answer.trimmed().isEmpty() ? u8("(빈 응답)") : answer;
    out.actions = parser.actions();
    co_return out;
}

}  // namespace vq::app
