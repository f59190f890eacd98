#include "ai/run/engine_runner.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <filesystem>
#include <system_error>
#include <utility>

#include <qcoro/qcorosignal.h>
#include <nlohmann/json.hpp>

#include "ai/engine/progress_coalescer.h"
#include "ai/engine/stream_parsers.h"
#include "ai/run/private_folder.h"
#include "chat/host_calls.h"
#include "chat/room_api/room_api.h"
#include "util/outside_text.h"
#include "util/u8.h"

namespace vq::app {

namespace {

const char* kHostUnknown = "공유 AI 호스트의 주소를 아직 알 수 없습니다 (기기 목록 동기화 대기).";

QString yesNo(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

bool isPlainWord(const QString& s) {
    for (QChar c : s) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        (u >= '0' && u <= '9') || u == '_' || u == '@' || u == '%' || u == '+' ||
                        u == '=' || u == ':' || u == ',' || u == '.' || u == '/' || u == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

namespace detail {

// Runs `fn` when the scope ends, however it ends (also inside a coroutine's frame, so
// not of a file-local type).
struct AtExit {
    std::function<void()> fn;
    ~AtExit() {
        if (fn) fn();
    }
};

}  // namespace detail

using detail::AtExit;

QString shellQuote(const QString& arg) {
    if (arg.isEmpty()) return QStringLiteral("''");
    if (isPlainWord(arg)) return arg;
    QString out = arg;
    out.replace('\'', QStringLiteral("'\\''"));
    return '\'' + out + '\'';
}

EngineRunner::EngineRunner(AppTime& time, AiCoreSeam& core, EngineContext& ctx, RunRegistry& runs,
                           QObject* parent)
    : QObject(parent), time_(time), core_(core), ctx_(ctx), runs_(runs) {}

EngineRunner::~EngineRunner() = default;

QNetworkAccessManager& EngineRunner::network() {
    if (!nam_) {
        nam_ = new QNetworkAccessManager(this);
        // The room host is reached straight over the overlay, never through a proxy.
        nam_->setProxy(QNetworkProxy::NoProxy);
    }
    return *nam_;
}

QString EngineRunner::engineMissingMessage(const AiEngineSpec& spec) {
    const QString install =
        spec.kind == AiEngineKind::claude
            ? u8("설치: `npm install -g @anthropic-ai/claude-code` 후 `claude` 로그인(구독 "
                 "인증)까지 "
                 "마치세요. ")
            : "`" + spec.executable + u8("` CLI를 로그인 셸 PATH에 설치하고 인증하세요. ");
    return u8("이 컴퓨터에 ") + spec.label + " CLI(`" + spec.executable +
           u8("`)가 없어 대화를 실행할 수 없습니다. ") + install +
           u8("설치·연결 방법은 아래 \"설치·연결 방법 보기\"를 누르세요. 또는 \"대화 AI 설정\"에서 "
              "다른 엔진을 고르거나, ") +
           spec.label + u8("가 설치된 다른 기기를 원격 AI 호스트로 지정할 수 있습니다.");
}

QString EngineRunner::crashMessage(const AiEngineSpec& spec, int signal) {
    const QString hint =
        signal == 4
            ? u8(" CPU 아키텍처 불일치일 수 있습니다 — Apple Silicon 맥에 x86(Intel)용 Node/CLI가 "
                 "설치된 경우입니다. `node -p process.arch`가 `arm64`인지 확인하고, x64면 arm64 "
                 "Node로 바꾼 뒤 재설치하세요.")
            : QString();
    return spec.label + u8("가 비정상 종료했습니다(신호 ") + QString::number(signal) + ")." + hint +
           u8(" 자세한 방법은 아래 \"설치·연결 방법 보기\"를 참고하세요.");
}

QStringList EngineRunner::noExecArgs(const AiEngineSpec& spec) const {
    if (ctx_.guestStore && !ctx_.guestMayExecute) return spec.noExecArgv();
    return {};
}

QString EngineRunner::engineScript(const AiEngineSpec& spec, const QStringList& argv,
                                   const QString& customCommand, const EngineEnv& env) {
    QString script = QString::fromLatin1(kEnginePathPrefix);
    // Exported in the script, not only handed to the process: sudo's env_reset drops the
    // inherited ones, and a borrowed run must never reach the real provider.
    for (const auto& [name, value] : env)
        script += "export " + name + "=" + shellQuote(value) + "; ";
    if (spec.kind == AiEngineKind::custom) return script + customCommand.trimmed();
    QStringList words;
    for (const QString& a : argv) words << shellQuote(a);
    return script + "exec " + words.join(' ');
}

std::unique_ptr<EngineProcess> EngineRunner::spawnEngine(const AiEngineSpec& spec,
                                                         const QStringList& argv,
                                                         const EngineEnv& env, const QString& cwd,
                                                         CwdUse use) {
    QString workDir;
    std::optional<QString> unusable;
    if (!cwd.trimmed().isEmpty()) {
        std::error_code ec;
        const std::filesystem::path p(cwd.toStdString());
        std::filesystem::create_directories(p, ec);
        if (!ec && !std::filesystem::is_directory(p, ec) && !ec)
            ec = std::make_error_code(std::errc::not_a_directory);
        if (ec)
            unusable = QString::fromStdString(ec.message());
        else
            workDir = cwd;
    }
    if (unusable && use == CwdUse::required) {
        core_.log("engine cwd unusable (" + cwd + "): " + *unusable + u8(" — 실행하지 않음"));
        throw AiError(u8("작업 폴더를 쓸 수 없어 이번 턴을 실행하지 않았습니다: ") + cwd);
    }
    if (unusable)
        core_.log(
            "engine cwd unusable (" + cwd + "): " + *unusable +
            (use == CwdUse::fallBack ? u8(" — 기본 폴더로 실행") : u8(" — 전용 임시 폴더로 실행")));
    if (use == CwdUse::required && workDir.isEmpty())
        throw AiError(u8("작업 폴더가 없어 이번 턴을 실행하지 않았습니다."));
    if (spec.kind == AiEngineKind::custom && ctx_.customCommand.trimmed().isEmpty())
        throw ChatSetupNeeded(
            u8("사용자 정의 AI 명령이 비어 있습니다 — \"대화 AI 설정\"에서 명령을 "
               "입력하세요."));
    const QString sudoUser = core_.sudoUser();
    // What the tool leaves in its temporary folder (sockets, caches of a run) goes with
    // the run: each run gets one of its own, removed when its process is dropped.
    EngineEnv runEnv = env;
    auto runTmp =
        std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/corvane-run-XXXXXX"));
    std::optional<QString> tmpError;
    if (!runTmp->isValid())
        tmpError = runTmp->errorString();
    else
        tmpError = handPrivateFolderTo(runTmp->path(), sudoUser);
    if (tmpError) {
        core_.log(u8("engine: 실행 전용 임시 폴더를 만들지 못했습니다 — ") + *tmpError);
        runTmp.reset();
        // Without a folder of its own such a run would work where the app runs.
        if (use == CwdUse::privateWhenNone && workDir.isEmpty())
            throw AiError(QStringLiteral("no private folder for the run: ") + *tmpError);
    } else {
        runEnv[QStringLiteral("TMPDIR")] = runTmp->path();
        runEnv[QStringLiteral("VQ_RUN_TMPDIR")] = runTmp->path();
        if (use == CwdUse::privateWhenNone && workDir.isEmpty()) workDir = runTmp->path();
    }
    // claude takes "@path" in a prompt as a file to read (or a folder to list) before any
    // tool call and past every hook: a room message of another account holding
    // "@~/.ssh/id_rsa" would put the host user's key into the conversation. Our prompts
    // never ask for that.
    if (spec.kind == AiEngineKind::claude)
        runEnv[QStringLiteral("CLAUDE_CODE_DISABLE_FILE_MENTIONS")] = QStringLiteral("1");
    const QString script = engineScript(spec, argv, ctx_.customCommand, runEnv);
    const ShellCommand cmd = loginShellCommand(script, sudoUser);
    QProcessEnvironment penv = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : runEnv) penv.insert(name, value);
    auto proc = std::make_unique<EngineProcess>(time_);
    proc->keepUntilGone(std::move(runTmp));
    if (!proc->start(cmd.program, cmd.args, penv, workDir, !sudoUser.isEmpty()))
        core_.log("engine start failed (" + cmd.program + "): " + proc->startError());
    return proc;
}

QCoro::Task<AiResult> EngineRunner::runAi(RunRequest req) {
    // The app is stopping: nothing new runs, the turn answers as stopped.
    if (runs_.closed()) co_return stoppedResult({});
    const AiEngineSpec& spec = AiEngineSpec::byId(ctx_.engineId);
    EngineEnv env;

    // Where the run goes and what holds it, decided before anything starts: a run another
    // account asked for goes ahead only on an engine that enforces its guard, or tool-less
    // at the lender of a borrowed engine.
    HookAsk ask;
    ask.thread = threadOfCancelKey(req.cancelKey).value_or(QString());
    ask.cwd = req.cwd;
    ask.guard = req.guard;
    ask.borrowed = ctx_.borrowed;
    ask.chatOnly = req.chatOnly;
    RunHook hook;
    if (ctx_.installRuleHook)
        hook = ctx_.installRuleHook(spec, ask);
    else if ((req.guard || ctx_.guestStore) && !(req.chatOnly && spec.toolLessArgv))
        throw GuardRefused(
            u8("다른 계정의 요청에 안전장치를 걸 수 없어 이번 턴을 실행하지 "
               "않았습니다 — 규칙 훅이 없습니다."));
    // The run is a hooked run only while its engine runs: a run that never starts (the
    // app stopping, an engine that cannot be spawned) or ends in an error or a
    // cancellation leaves nothing filed under it.
    AtExit unhook;
    if (hook.hooked() && ctx_.cancelApprovals)
        unhook.fn = [cancel = ctx_.cancelApprovals, hook] { cancel(hook); };
    if (hook.toLender) {
        core_.log("runAi " + spec.id + u8(" guarded → TIER-2 (tool-less /compute of the lender)"));
        // What it carries is another account's: the lender is told so.
        co_return co_await runRemoteCompute(req.prompt, req.cancelKey, req.onProgress,
                                            req.remoteKey, req.remoteWarm, true);
    }

    // Borrowed inference: the local tool against the room host, or the host's /compute.
    if (ctx_.borrowed) {
        std::optional<QString> resolved;
        if (spec.baseUrlEnv) {
            const std::optional<QString> user = core_.sudoUser();
            auto resolving = spec.resolveExecutablePath(user);
            resolved = co_await std::move(resolving);
        }
        const auto authority = ctx_.hostAuthority ? ctx_.hostAuthority() : std::nullopt;
        core_.log("runAi BORROWED engine=" + spec.id + " chatOnly=" + yesNo(req.chatOnly) +
                  " baseUrlEnv=" + spec.baseUrlEnv.value_or("(none)") + " resolvedCli=" +
                  resolved.value_or("(none)") + " host=" + authority.value_or("(none)"));
        if (!spec.baseUrlEnv || !resolved) {
            core_.log(u8("runAi → TIER-2 (pure chat /compute); no local CLI"));
            co_return co_await runRemoteCompute(req.prompt, req.cancelKey, req.onProgress,
                                                req.remoteKey, req.remoteWarm, req.otherAccount);
        }
        if (!authority) throw AiError(u8(kHostUnknown));
        env[*spec.baseUrlEnv] = "http://" + *authority;
        if (spec.apiKeyEnv) env[*spec.apiKeyEnv] = QString::fromLatin1(kBorrowedApiKey);
        core_.log(u8("runAi → TIER-1 (local ") + *resolved + ", inference via " + *authority + ")");
    }

    if (spec.kind == AiEngineKind::codex) co_await ensureCodexRules();

    // The hook files the engine's calls under this run, whatever else runs.
    if (hook.hooked()) env[QStringLiteral("VQ_HOOK_THREAD")] = hook.run;

    const bool noExec = !req.chatOnly && ctx_.guestStore && !ctx_.guestMayExecute;
    QStringList args;
    if (req.chatOnly || (noExec && spec.kind != AiEngineKind::claude))
        args = spec.toolLessArgv.value_or(spec.argv);
    else
        args = spec.argv;
    if (noExec && spec.kind == AiEngineKind::claude) args += spec.noExecArgv();
    args += hook.args;
    args += spec.modelArgv(req.model);
    if (req.session) {
        args = spec.resumeArgv(args, *req.session);
        core_.log("runAi RESUME " + spec.id + " session=" + *req.session +
                  " model=" + req.model.value_or("(auto)"));
    }

    if (runs_.closed()) co_return stoppedResult({});
    std::unique_ptr<EngineProcess> proc = spawnEngine(spec, args, env, req.cwd, req.cwdUse);
    auto parser = spec.newParser();
    ProgressCoalescer coalescer(time_, [&req](const QString& reply, const QList<AiAction>& acts) {
        if (req.onProgress) req.onProgress(reply, acts);
    });
    AiStreamParser* p = parser.get();
    proc->setLineHandler([p, &coalescer](const QString& line) {
        if (p->feed(line))
            coalescer.pushLazy([p] { return std::make_pair(p->replySoFar(), p->actions()); });
    });
    runs_.addProcess(req.cancelKey, proc.get());
    {
        AtExit unrecord{[&] { runs_.removeProcess(req.cancelKey, proc.get()); }};
        proc->writeAndClose(req.prompt.toUtf8());
        co_await proc->waitEnded();
        coalescer.flush();
    }
    if (unhook.fn) std::exchange(unhook.fn, nullptr)();

    const int exit = proc->exitCode();
    const QString answer = parser->replySoFar();
    const QString err = proc->stderrText();
    QString doneLine = "runAi ENGINE done exit=" + QString::number(exit) +
                       " replyLen=" + QString::number(answer.size()) +
                       " actions=" + QString::number(parser->actions().size()) +
                       " errLen=" + QString::number(err.size());
    if (!err.trimmed().isEmpty()) {
        QString flat = err.trimmed();
        flat.replace("\r\n", " ").replace('\n', ' ').replace('\r', ' ');
        doneLine += " err=\"" + flat + "\"";
    }
    core_.log(doneLine);

    const QString session = parser->sessionId().value_or(QString());
    std::optional<QString> model = parser->model();
    if (!model && !session.isEmpty()) {
        if (spec.kind == AiEngineKind::codex) model = codexAnsweredModel(session);
        if (spec.kind == AiEngineKind::antigravity) model = antigravityAnsweredModel(session);
    }
    if (spec.kind == AiEngineKind::codex || spec.kind == AiEngineKind::antigravity)
        core_.log("runAi " + spec.id + " answered model=" + model.value_or("(unknown)") +
                  " session=" + (session.isEmpty() ? QStringLiteral("-") : session));

    AiResult out;
    out.actions = parser->actions();
    out.model = model;
    if (!session.isEmpty()) out.sessionId = session;

    // A stop is an answer, never an error: what came so far, marked as stopped.
    if (runs_.takeStopped(req.cancelKey)) {
        out.text = stoppedResult(answer).text;
        out.stopped = true;
        co_return out;
    }
    const bool custom = spec.kind == AiEngineKind::custom;
    const bool blank = answer.trimmed().isEmpty();
    if (!custom && blank &&
        (exit == 127 || exit == 9009 || err.contains("command not found") ||
         err.contains("not recognized")))
        throw ChatSetupNeeded(engineMissingMessage(spec));
    if (!custom && blank && exit < 0) throw ChatSetupNeeded(crashMessage(spec, -exit));
    if (exit != 0 && !parser->result() && blank) {
        QString text = "AI 실행 실패 (" + spec.label + "): exit " + QString::number(exit);
        if (!err.trimmed().isEmpty()) text += ": " + err.trimmed();
        throw AiError(text);
    }
    out.text = blank ? u8("(빈 응답)") : answer;
    co_return out;
}

QCoro::Task<AiResult> EngineRunner::runRemoteCompute(QString prompt, QString cancelKey,
                                                     ProgressFn onProgress,
                                                     std::optional<QString> remoteKey,
                                                     bool remoteWarm, bool otherAccount) {
    if (runs_.closed()) co_return stoppedResult({});
    const auto authority = ctx_.hostAuthority ? ctx_.hostAuthority() : std::nullopt;
    if (!authority) throw AiError(u8(kHostUnknown));
    room_api::Compute compute;
    compute.prompt = prompt;
    compute.key = remoteKey;
    compute.warm = remoteWarm;
    compute.otherAccount = otherAccount;
    const room_api::HostRequest call = compute.toRequest();
    const QString url = "http://" + *authority + call.target();
    core_.log("remoteCompute POST " + url + " (pure-chat tier)");

    const nlohmann::ordered_json& body = *call.body;
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply* reply =
        network().post(request, QByteArray::fromStdString(body.dump(-1, ' ', false)));
    runs_.addClient(cancelKey, reply);
    AtExit closeClient{[&] {
        runs_.removeClient(cancelKey, reply);
        reply->abort();
        reply->deleteLater();
    }};

    int status = 0;
    // Each progress line holds the whole answer so far: none is too long to take.
    room_api::StreamLineSplitter lines(std::nullopt);
    QByteArray held;  // what came while the status was not 200: a refusal's whole body
    QString answer;
    QList<AiAction> actions;
    std::optional<QString> error;
    int unreadLines = 0;  // progress lines a malformed action spoilt, said once at the end
    QString firstUnread;
    std::function<void(const QByteArray&)> takeLine = [&](const QByteArray& raw) {
        const std::optional<room_api::StreamLine> line = room_api::StreamLine::fromLine(raw);
        if (!line) return;
        if (line->error && !line->errorNotText) {
            error = *line->error;
            return;
        }
        if (line->actionsNotAList) return;
        if (!line->unreadActions.isEmpty()) {
            // A malformed action spoils only its line.
            if (unreadLines++ == 0) firstUnread = line->unreadActions.first();
            return;
        }
        if (line->reply) answer = *line->reply;
        actions = line->actions.value_or(QList<AiAction>());
        if (onProgress) onProgress(answer, actions);
    };
    QString failure;  // why the exchange was cut short by us
    bool connected = false;
    // The context of every connection below: it goes before the state they touch.
    QObject guard;
    auto connectTimer = time_.after(kComputeConnectMs, &guard, [&] {
        if (connected || reply->isFinished()) return;
        failure = "remoteCompute: no connection to " + *authority + " within 8 s";
        reply->abort();
    });
    auto answerTimer = time_.after(kComputeAnswerMs, &guard, [&] {
        if (reply->isFinished()) return;
        failure = "remoteCompute: no answer from " + *authority + " within 360 s";
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::requestSent, &guard, [&] { connected = true; });
    std::function<void()> onHead = [&] {
        if (status != 0) return;
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 0) {
            connected = true;
            core_.log("remoteCompute connected, status=" + QString::number(status));
        }
    };
    std::function<void()> onData = [&] {
        onHead();
        if (status != 200 && status != 0) {
            // A refusal is read as far as one short line can need, and no further.
            if (held.size() >= kHostErrorReadMax)
                reply->abort();
            else if (reply->isOpen())
                held += reply->read(kHostErrorReadMax - held.size());
            return;
        }
        if (reply->isOpen()) held += reply->readAll();
        if (status != 200) return;
        for (const QByteArray& line : lines.feed(std::exchange(held, {}))) takeLine(line);
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &guard, onHead);
    QObject::connect(reply, &QNetworkReply::readyRead, &guard, onData);
    if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
    onData();
    if (status == 200)
        for (const QByteArray& line : lines.finish()) takeLine(line);
    connectTimer.reset();
    answerTimer.reset();
    if (unreadLines > 0)
        core_.log(QStringLiteral("remoteCompute: %1 progress line(s) left out, first: %2")
                      .arg(unreadLines)
                      .arg(firstUnread));

    const bool stopped = runs_.takeStopped(cancelKey);
    if (status == 200) {
        if (!stopped && error && *error == QLatin1String(room_api::kColdRequired))
            throw RemoteColdRequired();
        if (!stopped && error) throw AiError(*error);
        if (!stopped && reply->error() != QNetworkReply::NoError)
            throw AiError(failure.isEmpty() ? reply->errorString() : failure);
        AiResult out;
        out.text = answer;
        out.actions = actions;
        out.stopped = stopped;
        co_return out;
    }
    if (stopped) {
        AiResult out;
        out.text = answer;
        out.actions = actions;
        out.stopped = true;
        co_return out;
    }
    if (status != 0) throw HostRunRefused(status, peerLine(QString::fromUtf8(held)));
    throw AiError(failure.isEmpty() ? reply->errorString() : failure);
}

}  // namespace vq::app
