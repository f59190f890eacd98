// corvane_ai_run: one engine run as a room turn makes it, for manual checks and tests.
//
//   corvane_ai_run ENGINE [--model M] [--session S] [--cwd DIR] [--chat-only]
//                  [--custom CMD] [--stop-after-ms N] [--member-turn]
//                                                            (prompt on standard input)
//   corvane_ai_run ENGINE --resident [--model M] [--cwd DIR]  (a prompt per input line)
//
// Prints a line "progress {reply, actions}" per coalesced delivery, then "result {text,
// actions, model, session, stopped}" (exit 0), or "setup <message>" (exit 2) or
// "error <message>" (exit 1). With --resident every input line is one turn on the same
// resident engine, each printed as "turn {pid, text, done, error}"; the engine is closed
// at the end. The run's log lines go to standard error.
//
// --member-turn runs the turn as the host runs one that a member of another account asked
// for: every tool call goes through our approval hook and is judged by the same gate
// (file tools only inside --cwd, each command or URL fetch waits for the host's user,
// who here declines at once); each judged call is printed as "hook {tool, decision,
// rule, detected, subject}".
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "ai/engine/stream_parsers.h"
#include "ai/engines/resident_engine.h"
#include "ai/engines/resident_protocols.h"
#include "ai/rules/chat_rules.h"
#include "ai/rules/rule_approval.h"
#include "ai/rules/rule_hook_claude.h"
#include "ai/run/ai_result.h"
#include "ai/run/engine_runner.h"

namespace {

using namespace vq::app;
using Json = nlohmann::ordered_json;

class StderrCore final : public AiCoreSeam {
  public:
    void log(const QString& line) override {
        std::fprintf(stderr, "log: %s\n", line.toUtf8().constData());
    }
};

Json actionsJson(const QList<AiAction>& actions) {
    Json a = Json::array();
    for (const auto& x : actions) a.push_back(x.toJson());
    return a;
}

void out(const char* tag, const Json& j) {
    std::printf("%s %s\n", tag, j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

const char* decisionName(GateDecision d) {
    return d == GateDecision::allow ? "allow" : d == GateDecision::ask ? "ask" : "deny";
}

// The approval hook of a turn another account's member asked for, judged as the host
// judges one; nobody is there to approve, so every wait is declined.
class MemberTurnHook {
  public:
    MemberTurnHook(AiCoreSeam& core, const QString& cwd) : cwd_(cwd) {
        guard_.roots = {cwd};
        guard_.chatRoots = {files_.path()};
        guard_.askExec = true;
        RuleApprovalHost::Hooks hooks;
        hooks.judge = [this](const QString& tool, const Json& input, const QString&) {
            const GateVerdict v =
                RuleGate::judge(ChatRules::gateCall(guard_, cwd_), input, tool, {});
            out("hook", Json{{"tool", tool.toStdString()},
                             {"decision", decisionName(v.decision)},
                             {"rule", v.ruleId.toStdString()},
                             {"detected", v.detected.toStdString()},
                             {"subject", v.subject.toStdString()}});
            return v;
        };
        hooks.changed = [this] {
            QTimer::singleShot(0, host_.get(), [this] {
                for (const ApprovalRequest& r : host_->pending()) host_->resolve(r.id, false);
            });
        };
        hooks.log = [&core](const QString& line) { core.log(line); };
        host_ = std::make_unique<RuleApprovalHost>(AppTime::system(), std::move(hooks));
    }
    // The engine's hook arguments; an engine without hooks does not run such a turn.
    QStringList install(const AiEngineSpec& spec) {
        if (spec.kind != AiEngineKind::claude)
            throw ChatSetupNeeded(spec.id + QStringLiteral(" has no hook"));
        host_->ensureStarted();
        return ClaudeHookAdapter::install(files_.path(), host_->endpoint(), host_->token(), true);
    }

  private:
    QString cwd_;
    QTemporaryDir files_;
    ChatRules::TurnGuard guard_;
    std::unique_ptr<RuleApprovalHost> host_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: corvane_ai_run ENGINE [--model M] [--session S] [--cwd DIR] "
                 "[--chat-only] [--custom CMD] [--stop-after-ms N] [--member-turn] < prompt\n"
                 "       corvane_ai_run ENGINE --resident [--model M] [--cwd DIR] < prompts\n");
    return 64;
}

// Every prompt a turn on one resident engine; the engine is closed gently at the end.
QCoro::Task<int> runResident(EngineRunner& runner, AiCoreSeam& core, const EngineContext& ctx,
                             const RunRequest& req, const QStringList& prompts) {
    const AiEngineSpec& spec = AiEngineSpec::byId(ctx.engineId);
    if (!spec.canResident()) {
        std::printf("error %s cannot stay resident\n", spec.id.toUtf8().constData());
        co_return 1;
    }
    if (spec.kind == AiEngineKind::codex) co_await ensureCodexRules();
    QStringList argv = residentArgv(spec, {});
    if (spec.residentMode() != ResidentMode::codexAppServer && req.model)
        argv << QStringLiteral("--model") << *req.model;
    const QString cwd = req.cwd;
    ResidentEngine::SpawnFn spawn = [&runner, &spec, argv, cwd] {
        return runner.spawnEngine(spec, argv, {}, cwd);
    };
    ResidentEngine::LogFn log = [&core](const QString& line) { core.log(line); };
    std::unique_ptr<ResidentProtocol> proto = residentProtocolFor(
        spec.residentMode(), cwd.isEmpty() ? std::nullopt : std::optional<QString>(cwd), req.model);
    std::shared_ptr<ResidentEngine> engine;
    try {
        auto startTask = ResidentEngine::start(AppTime::system(), QStringLiteral("cli"), log, spawn,
                                               QStringLiteral("cli"), std::move(proto));
        engine = co_await std::move(startTask);
    } catch (const AiError& e) {
        std::printf("error %s\n", e.message().toUtf8().constData());
        co_return 1;
    }
    for (const QString& prompt : prompts) {
        std::unique_ptr<AiStreamParser> parser = spec.newResidentParser();
        QString error;
        try {
            auto runTurnTask = engine->runTurn(prompt, *parser, {});
            co_await std::move(runTurnTask);
        } catch (const AiError& e) {
            error = e.message();
        }
        out("turn", Json{{"pid", engine->pid()},
                         {"text", parser->replySoFar().toStdString()},
                         {"done", parser->done()},
                         {"error", error.toStdString()}});
    }
    co_await engine->close(false);
    while (!engine->exitCode()) co_await AppTime::system().sleep(50);
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList a = app.arguments().mid(1);
    if (a.isEmpty()) return usage();
    EngineContext ctx;
    ctx.engineId = a.takeFirst();
    RunRequest req;
    req.cancelKey = QStringLiteral("cli");
    qint64 stopAfter = -1;
    bool resident = false;
    bool memberTurn = false;
    while (!a.isEmpty()) {
        const QString opt = a.takeFirst();
        if (opt == "--chat-only") {
            req.chatOnly = true;
            continue;
        }
        if (opt == "--resident") {
            resident = true;
            continue;
        }
        if (opt == "--member-turn") {
            memberTurn = true;
            continue;
        }
        if (a.isEmpty()) return usage();
        const QString value = a.takeFirst();
        if (opt == "--model")
            req.model = value;
        else if (opt == "--session")
            req.session = value;
        else if (opt == "--cwd")
            req.cwd = value;
        else if (opt == "--custom")
            ctx.customCommand = value;
        else if (opt == "--stop-after-ms")
            stopAfter = value.toLongLong();
        else
            return usage();
    }
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) return usage();
    req.prompt = QString::fromUtf8(in.readAll());
    req.onProgress = [](const QString& reply, const QList<AiAction>& actions) {
        out("progress", Json{{"reply", reply.toStdString()}, {"actions", actionsJson(actions)}});
    };

    StderrCore core;
    RunRegistry runs;
    setEngineLog([&core](const QString& line) { core.log(line); });
    std::unique_ptr<MemberTurnHook> hook;
    if (memberTurn) {
        if (resident || req.cwd.isEmpty() ||
            AiEngineSpec::byId(ctx.engineId).kind == AiEngineKind::custom)
            return usage();
        hook = std::make_unique<MemberTurnHook>(core, req.cwd);
        ctx.installRuleHook = [&hook](const AiEngineSpec& spec, const HookAsk& ask) {
            RunHook run;
            if (!ask.chatOnly) run.args = hook->install(spec);
            return run;
        };
    }
    EngineRunner runner(AppTime::system(), core, ctx, runs);
    int rc = 1;
    std::unique_ptr<AppTimer> stopTimer;
    // A stop that comes before the engine is up waits for it.
    std::unique_ptr<AppTimer> retry;
    if (stopAfter >= 0)
        stopTimer = AppTime::system().after(stopAfter, &app, [&] {
            if (runs.stopRun(req.cancelKey)) return;
            retry = AppTime::system().every(20, &app, [&] {
                if (runs.stopRun(req.cancelKey)) retry->stop();
            });
        });
    auto run = [&]() -> QCoro::Task<> {
        try {
            const AiResult r = co_await runner.runAi(req);
            Json j{{"text", r.text.toStdString()}, {"actions", actionsJson(r.actions)}};
            j["model"] = r.model ? Json(r.model->toStdString()) : Json(nullptr);
            j["session"] = r.sessionId ? Json(r.sessionId->toStdString()) : Json(nullptr);
            j["stopped"] = r.stopped;
            out("result", j);
            rc = 0;
        } catch (const ChatSetupNeeded& e) {
            std::printf("setup %s\n", e.message().toUtf8().constData());
            rc = 2;
        } catch (const AiError& e) {
            std::printf("error %s\n", e.message().toUtf8().constData());
            rc = 1;
        }
        std::fflush(stdout);
        QCoreApplication::exit(rc);
    };
    auto turns = [&]() -> QCoro::Task<> {
        QStringList prompts = req.prompt.split(u'\n', Qt::SkipEmptyParts);
        rc = co_await runResident(runner, core, ctx, req, prompts);
        std::fflush(stdout);
        QCoreApplication::exit(rc);
    };
    std::optional<QCoro::Task<>> task;
    QTimer::singleShot(0, &app, [&] { task.emplace(resident ? turns() : run()); });
    app.exec();
    return rc;
}
