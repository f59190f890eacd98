// The store's AI: the port the chat service calls, the room host's face, engine runs
// with the session memory that lets a follow-up send only what is new, and the two
// logs of the app directory.
#include "ai/turn/ai_turns.h"

#include "ai/coop/ai_coop.h"
#include "ai/run/private_folder.h"
#include "ai/turn/text_util.h"
#include "chat/chat_service.h"
#include "chat/host_calls.h"
#include "i18n/tr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "util/app_time.h"
#include "util/overlay_address.h"

namespace vq::app {

using namespace turn_text;

namespace {}  // namespace

AiTurns::AiTurns(AppTime& time, TurnRooms& rooms, TurnDeviceFacts* facts, Options options)
    : time_(time), rooms_(rooms), facts_(facts), opt_(std::move(options)), watchdog_(time_) {
    runner_.reset(new EngineRunner(time_, static_cast<AiCoreSeam&>(*this), ctx_, runs_));
    rules_ = std::make_unique<ChatRules>(time_, rooms_);
    coop_ = std::make_unique<AiCoop>(time_, rooms_, *this);
    pool_ = std::make_unique<ResidentPool>(
        time_, [this](const QString& line) { log(line); },
        opt_.memoryBytes ? opt_.memoryBytes() : std::nullopt);
    pool_->setMemoryLow(opt_.memoryLow ? opt_.memoryLow : [this] {
        return watchdog_.level() == MemoryLevel::critical;
    });
    makeJobWatches();
    // Engines and whatever they started never outlive the app, and a turn cut by the
    // exit is not run again.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { endRuns(); });
}

void AiTurns::endRuns() {
    if (runs_.closed()) return;
    const int cut = runs_.close();
    coop_->cancelAll();
    dropAllResident(true);
    log(QStringLiteral("exit: AI runs ended (") + QString::number(cut) +
        QStringLiteral(" running)"));
}

bool AiTurns::drainRuns(std::chrono::milliseconds limit) {
    if (inFlight_ == 0) return true;
    QEventLoop loop;
    QTimer limitTimer;
    limitTimer.setSingleShot(true);
    QObject::connect(&limitTimer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&inFlightEnded_, &AnyOf::fired, &loop, [&loop, this] {
        if (inFlight_ == 0) loop.quit();
    });
    limitTimer.start(limit);
    loop.exec();
    return inFlight_ == 0;
}

AiTurns::~AiTurns() = default;

// ---- the chat service's port

QCoro::Task<> AiTurns::runTurn(TurnRooms& store, TurnRequest request) {
    const InFlight turning(*this);
    // The turn works in the rooms of the store that asked (a guest store's own).
    ThreadPtr thread = store.thread(request.threadId);
    if (!thread) throw AiError(QStringLiteral("no such thread: ") + request.threadId);
    TurnOptions o;
    o.clientMsgId = request.clientMsgId;
    o.quotes = request.quotes;
    o.sender = request.sender;
    o.originVid = request.originVid;
    o.store = &store;
    o.fromOtherAccount = request.fromOtherAccount;
    o.answerKept = std::move(request.answerKept);
    auto runTurnTask = runThreadTurn(thread, request.text, request.attachments, std::move(o));
    co_await std::move(runTurnTask);
}

ApprovalAnswer AiTurns::resolveApprovalIn(TurnRooms& store, const std::optional<QString>& room,
                                          const QString& id, bool ok) {
    // One approval host serves every store this AI answers for: the id alone would reach
    // the turns of all of them. An approval is filed under its thread's key, which names
    // the store too; a request that names a room is answered only in that room.
    for (const ApprovalRequest& r : rules_->pendingAll()) {
        if (r.id != id) continue;
        const std::optional<QString> thread = threadOfKey(store, r.threadId);
        const bool inStore = thread && !thread->isEmpty() && store.thread(*thread);
        if (!inStore || (room && *room != *thread)) {
            log(QStringLiteral("rule gate: approval ") + id + QStringLiteral(" answered for ") +
                (room ? QStringLiteral("room ") + *room : QStringLiteral("no room")) +
                QStringLiteral(" waits ") +
                (inStore ? QStringLiteral("in ") + *thread : QStringLiteral("elsewhere")) +
                QStringLiteral(" — refused, still waiting"));
            return ApprovalAnswer::notThere;
        }
        rules_->resolveApprovalLocal(id, ok);
        return ApprovalAnswer::answered;
    }
    return ApprovalAnswer::nothingWaits;
}

QList<nlohmann::ordered_json> AiTurns::ruleAuditJson(int n) {
    return rules_->ruleAuditJson(n);
}

void AiTurns::cancelAllAiQueries() {
    coop_->cancelAll();
}

void AiTurns::scanAiQueries(const QString& roomId) {
    // The room came in from its host: what this device's runs wait on there shows again.
    rules_->showOwnApprovals(roomId);
    coop_->scanAiQueries(roomId);
}

bool AiTurns::aiQueryPendingIn(const QString& roomId) const {
    return coop_->aiQueryPendingIn(roomId);
}

std::optional<QString> AiTurns::acceptAiResponse(const QString& roomId, const QString& qid,
                                                 const QString& email, qint64 vid,
                                                 const QString& text, bool declined,
                                                 const QString& kind, bool final) {
    return coop_->acceptAiResponse(roomId, qid, email, vid, text, declined, kind, final);
}

std::optional<QString> AiTurns::acceptAiLiveBeat(const QString& roomId, const QString& cid,
                                                 const QString& dev, const QString& email,
                                                 const QString& job, qint64 vid, bool live,
                                                 const QString& order, qint64 lvid,
                                                 const QString& jobLabel) {
    return coop_->acceptAiLiveBeat(roomId, cid, dev, email, job, vid, live, order, lvid, jobLabel);
}

std::optional<QString> AiTurns::acceptGuestTurnReply(const QString& roomId, const QString& cid,
                                                     const QString& email, qint64 vid, qint64 lvid,
                                                     const QString& text,
                                                     const QList<AiAction>& actions) {
    return coop_->acceptGuestTurnReply(roomId, cid, email, vid, lvid, text, actions);
}

QCoro::Task<> AiTurns::stop(QString roomId) {
    co_await coop_->stop(roomId);
}

QCoro::Task<AiResult> AiTurns::runDispatch(QString prompt, QString runKey, QString cwd,
                                           AiProgressFn onProgress) {
    RunRequest req;
    req.prompt = prompt;
    req.cancelKey = runKey;
    req.cwd = cwd;
    req.onProgress = std::move(onProgress);
    // Without a room folder the tool works in an empty folder of its own (owner only),
    // never where the app happens to run; the folder goes when the run ends. When the
    // tool runs as another user (the desktop user under sudo), that user owns it.
    std::optional<QTemporaryDir> scratch;
    if (cwd.trimmed().isEmpty()) {
        scratch.emplace(QDir::tempPath() + QStringLiteral("/corvane-dispatch-XXXXXX"));
        if (!scratch->isValid())
            throw AiError(QStringLiteral("no private folder for the run: ") +
                          scratch->errorString());
        const std::optional<QString> error = handPrivateFolderTo(scratch->path(), sudoUser());
        if (error) throw AiError(QStringLiteral("no private folder for the run: ") + *error);
        req.cwd = scratch->path();
    }
    auto running = runAi(std::move(req));
    co_return co_await std::move(running);
}

QCoro::Task<AiResult> AiTurns::runRemoteCompute(QString prompt, QString runKey, bool otherAccount) {
    const InFlight running(*this);
    syncEngineContext();
    auto computing =
        runner_->runRemoteCompute(prompt, runKey, ProgressFn(), std::nullopt, false, otherAccount);
    co_return co_await std::move(computing);
}

// ---- engine settings

const AiEngineSpec& AiTurns::engine() const {
    return AiEngineSpec::byId(rooms_.config().aiEngine);
}

bool AiTurns::borrowed() const {
    const ChatConfig& c = rooms_.config();
    return c.borrowedEngine && (c.remoteHostVid.has_value() || c.remoteHost.has_value());
}

void AiTurns::syncEngineContext() {
    const ChatConfig& c = rooms_.config();
    ctx_.engineId = c.aiEngine;
    ctx_.customCommand = c.customAiCommand;
    ctx_.borrowed = borrowed();
    ctx_.guestStore = rooms_.isGuestStore();
    ctx_.guestMayExecute = rooms_.publicHostAllowExec();
    ctx_.installRuleHook = [this](const AiEngineSpec& spec, const HookAsk& ask) {
        return rules_->installRuleHook(spec, ask);
    };
    ctx_.cancelApprovals = [this](const RunHook& run) { rules_->cancelApprovals(run); };
    ctx_.hostAuthority = [this]() -> std::optional<QString> {
        const auto host = rooms_.hostAddress();
        if (!host || host->isEmpty()) return std::nullopt;
        return hostAuthority9820(*host);
    };
}

// ---- runs

QCoro::Task<AiResult> AiTurns::runAi(RunRequest request) {
    const InFlight running(*this);
    syncEngineContext();
    auto runAiTask = runner_->runAi(std::move(request));
    co_return co_await std::move(runAiTask);
}

QCoro::Task<AiResult> AiTurns::runRemoteOrLocal(TurnRooms& store, ThreadPtr thread, QString prompt,
                                                QString cwd, std::optional<qint64> tier2Since,
                                                AiProgressFn progress, bool queryTool,
                                                bool orderTool, bool canonTool,
                                                std::optional<QString> session,
                                                std::optional<RunGuard> guard) {
    const std::optional<QString> model = thread->modelFor(engine().kind);
    const QString key = keyOf(store, thread->id);
    RunRequest req;
    req.prompt = prompt;
    req.cancelKey = key;
    req.cwd = cwd;
    req.cwdUse = cwdUseOf(guard);
    req.guard = guard;
    req.onProgress = progress;
    req.remoteKey = key;
    req.model = model;
    PromptOptions full;
    full.aiQueryTool = queryTool;
    full.aiOrderTool = orderTool;
    full.canonTool = canonTool;
    full.store = &store;
    if (session) {
        req.session = session;
        std::optional<QString> failure;
        try {
            co_return co_await runAi(req);
        } catch (const ChatSetupNeeded&) {
            throw;
        } catch (const GuardRefused&) {
            throw;
        } catch (const ResidentMemoryLow&) {
            throw;
        } catch (const AiError& e) {
            if (runs_.isStopped(key)) throw;
            failure = e.message();
        }
        log(u8("runAi RESUME 실패 → 세션 버리고 전체 프롬프트로 콜드 재시도 (session=") + *session +
            u8("): ") + *failure);
        dropSession(key);
        req.session.reset();
        auto building = buildPrompt(thread, full);
        const BuiltPrompt built = co_await std::move(building);
        req.prompt = built.text;
        co_return co_await runAi(req);
    }
    if (tier2Since) {
        req.remoteWarm = true;
        bool cold = false;
        try {
            co_return co_await runAi(req);
        } catch (const RemoteColdRequired&) {
            cold = true;
        }
        if (cold) {
            log(u8("remoteCompute: 호스트에 세션 없음 → 전체 프롬프트로 재시도"));
            warm_.remove(key);
            req.remoteWarm = false;
            auto building = buildPrompt(thread, full);
            const BuiltPrompt built = co_await std::move(building);
            req.prompt = built.text;
            co_return co_await runAi(req);
        }
    }
    co_return co_await runAi(req);
}

QCoro::Task<AiResult> AiTurns::computeChat(QString prompt, QString runKey, AiProgressFn onProgress,
                                           bool fromOtherAccount) {
    // An engine without a tool-less form would answer with its tools (a borrowed one too,
    // when its tool is here); another account's request never runs with them: nothing
    // would guard them.
    const AiEngineSpec& spec = engine();
    if (fromOtherAccount && !spec.toolLessArgv) {
        log(u8("compute: ") + spec.id + u8("는 도구 없이 답할 수 없어 다른 계정의 요청을 거절"));
        const QString label = spec.label;
        throw AiError(
            vq::tr(TextSet{u8("이 호스트의 AI 엔진(") + label +
                               u8(")은 도구 없이 답할 수 없어 다른 계정의 요청에 답하지 않습니다."),
                           u8("This host's AI engine (") + label +
                               u8(") cannot answer other accounts without tools."),
                           u8("このホストの AI エンジン（") + label +
                               u8("）はツールなしでは回答できないため、他のアカウントからの依頼には"
                                  "回答しません。"),
                           u8("此主机的 AI 引擎（") + label +
                               u8("）无法在不使用工具的情况下回答，因此不回答其他账户的请求。"),
                           u8("此主機的 AI 引擎（") + label +
                               u8("）無法在不使用工具的情況下回答，因此不回答其他帳戶的請求。")}));
    }
    RunRequest req;
    req.prompt = prompt;
    req.cancelKey = runKey;
    req.chatOnly = true;
    // A borrowed engine that answers on the lender's "/compute" tells it so.
    req.otherAccount = fromOtherAccount;
    // No room: never where the app runs (whose files a tool could read).
    req.cwdUse = CwdUse::privateWhenNone;
    req.onProgress = std::move(onProgress);
    auto runAiTask = runAi(std::move(req));
    co_return co_await std::move(runAiTask);
}

int AiTurns::stopThread(const QString& key) {
    // The room's exchanges, marks and dispatches to other devices first, then what runs
    // on this device under the key (its whole process group).
    int cut = coop_->stopRoomParts(key);
    if (runs_.stopRun(key)) ++cut;
    return cut;
}

int AiTurns::stopThreadIn(TurnRooms& store, const QString& threadId) {
    const QString key = keyOf(store, threadId);
    return stopThread(key) + stopThread(QStringLiteral("dispatch-") + key);
}

QString AiTurns::keyOf(const TurnRooms& store, const QString& threadId) const {
    if (&store == &rooms_) return threadId;
    QString scope = store.runScope();
    // A store without a scope of its own is still not this AI's own.
    if (scope.isEmpty()) scope = QStringLiteral("s") + QString::number(quintptr(&store), 16);
    return scope + u':' + threadId;
}

std::optional<QString> AiTurns::threadOfKey(const TurnRooms& store, const QString& key) const {
    const QString scope = keyOf(store, QString());
    if (scope.isEmpty()) {
        if (key.contains(u':')) return std::nullopt;
        return key;
    }
    if (!key.startsWith(scope)) return std::nullopt;
    return key.mid(scope.size());
}

// ---- sessions

QString AiTurns::answerKey(const ChatMessage& m) {
    return roleName(m.role) + u'\x01' + QString::number(m.ts) + u'\x01' + m.text;
}

QString AiTurns::keyAt(const ChatThread& thread, qint64 since) const {
    if (since < 1 || since > thread.messages.size()) return {};
    return answerKey(thread.messages[since - 1]);
}

std::optional<qint64> AiTurns::sessionSince(const QString& key, const ChatThread& thread) {
    const AiEngineSpec& spec = engine();
    const ChatConfig& c = rooms_.config();
    if (spec.kind != AiEngineKind::codex && spec.kind != AiEngineKind::antigravity)
        return std::nullopt;
    if (c.remoteHostVid || c.remoteHost || borrowed()) return std::nullopt;
    const auto it = sessions_.constFind(key);
    const bool fits = it != sessions_.constEnd() && !it->id.isEmpty() && it->engineId == spec.id &&
                      it->since > 0 && it->since <= thread.messages.size() &&
                      keyAt(thread, it->since) == it->answer;
    if (!fits) {
        dropSession(key);
        return std::nullopt;
    }
    return it->since;
}

QCoro::Task<std::optional<qint64>> AiTurns::tier2WarmSince(QString key, ThreadPtr thread) {
    if (!borrowed()) co_return std::nullopt;
    const AiEngineSpec& spec = engine();
    if (spec.baseUrlEnv) {
        const std::optional<QString> user = sudoUser();
        auto resolving = spec.resolveExecutablePath(user);
        const std::optional<QString> tool = co_await std::move(resolving);
        if (tool) co_return std::nullopt;
    }
    const auto it = warm_.constFind(key);
    if (it == warm_.constEnd() || it->since <= 0 || it->since > thread->messages.size() ||
        keyAt(*thread, it->since) != it->answer)
        co_return std::nullopt;
    co_return it->since;
}

void AiTurns::dropSession(const QString& key) {
    sessions_.remove(key);
    preambles_.remove(key);
    repeats_.remove(key);
}

void AiTurns::dropAllSessions() {
    sessions_.clear();
    preambles_.clear();
    repeats_.clear();
}

// ---- who writes the answers

std::pair<QString, QString> AiTurns::executingBot(const ChatThread& thread) const {
    const ChatAppCore* core = rooms_.core();
    const qint64 own = core ? core->vid().value_or(0) : 0;
    QString owner, device, source;
    for (const RoomBot& b : thread.bots) {
        if (b.vid != own) continue;
        owner = b.owner;
        device = b.device;
        source = b.ai;
        break;
    }
    if (owner.isEmpty() && core) owner = core->email();
    if (device.isEmpty())
        device = core && !core->hostname().isEmpty() ? core->hostname() : QStringLiteral("device");
    if (source.isEmpty()) source = QStringLiteral("mine");
    return {botDisplayName(owner, device), aiSourceBadge(source, device)};
}

// ---- the logs of the app directory

QString AiTurns::appFile(const QString& name) const {
    return rooms_.appSupportDir() + u'/' + name;
}

void AiTurns::appendJsonLine(const QString& name, const QByteArray& line, const char* failure) {
    const QByteArray path = QFile::encodeName(appFile(name));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    QString error = ok ? QString() : QString::fromLocal8Bit(std::strerror(errno));
    if (ok) {
        const QByteArray data = line + '\n';
        qsizetype off = 0;
        while (off < data.size()) {
            const ssize_t n = ::write(fd, data.constData() + off, size_t(data.size() - off));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                error = QString::fromLocal8Bit(std::strerror(errno));
                break;
            }
            off += n;
        }
        ::fsync(fd);
        ::close(fd);
    }
    if (!ok) log(u8(failure) + error);
}

void AiTurns::logModelFeedback(const QString& threadId, const QString& op,
                               const std::optional<QString>& from, const QString& to,
                               const std::optional<QString>& why) {
    Json j;
    j["ts"] =
        QDateTime::fromMSecsSinceEpoch(time_.nowMs()).toString(Qt::ISODateWithMs).toStdString();
    j["thread"] = threadId.toStdString();
    j["op"] = op.toStdString();
    j["from"] = from ? Json(from->toStdString()) : Json(nullptr);
    j["to"] = to.toStdString();
    j["why"] = why ? Json(why->toStdString()) : Json(nullptr);
    appendJsonLine(
        QStringLiteral("model_feedback.jsonl"),
        QByteArray::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace)),
        "model_feedback 기록 실패: ");
}

void AiTurns::logTurnJudge(const QString& threadId, const TurnJudgment& judgment,
                           const std::optional<QString>& correctedBy, bool reclassed) {
    Json j;
    j["ts"] =
        QDateTime::fromMSecsSinceEpoch(time_.nowMs()).toString(Qt::ISODateWithMs).toStdString();
    j["thread"] = threadId.toStdString();
    const Json own = judgment.toJson();
    for (const auto& [k, v] : own.items()) j[k] = v;
    if (correctedBy)
        j["reclass"] = correctedBy->toStdString();
    else if (reclassed)
        j["reclass"] = "ai";
    appendJsonLine(
        QStringLiteral("turn_judge.jsonl"),
        QByteArray::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace)),
        "turn_judge 기록 실패: ");
}

const TurnJudge& AiTurns::turnJudge() {
    if (!judge_) {
        QFile f(opt_.judgePath);
        if (f.open(QIODevice::ReadOnly)) {
            judge_ = TurnJudge::parse(QString::fromUtf8(f.readAll()));
        } else {
            log(u8("§6bz-164 turn_judge.md 읽기 실패 — 분류 없이 진행: ") + f.errorString());
            judge_ = TurnJudge{};
        }
    }
    return *judge_;
}

QString AiTurns::dateStr() const {
    return QDateTime::fromMSecsSinceEpoch(time_.nowMs()).toString(QStringLiteral("yyyy-MM-dd"));
}

QString AiTurns::aiFailReason(const QString& error) {
    QString first = error.section(u'\n', 0, 0).trimmed();
    if (first.startsWith(QStringLiteral("Exception: "))) first = first.mid(11);
    if (first.size() > 80) first = first.left(80) + u8("…");
    return first;
}

QString AiTurns::aiFailText(const QString& name, const QString& error) {
    return vq::tr(TextSet{u8("⚠ ") + name + u8("의 AI가 답하지 못했습니다 — "),
                          u8("⚠ ") + name + u8("'s AI could not answer — "),
                          u8("⚠ ") + name + u8(" の AI は回答できませんでした — "),
                          u8("⚠ ") + name + u8(" 的 AI 未能回答 — "),
                          u8("⚠ ") + name + u8(" 的 AI 未能回答 — ")}) +
           aiFailReason(error);
}

QString AiTurns::userErrorText(const std::exception& e) {
    static constexpr Texts kSharedAiError{
        "공유 AI 오류 %1: ", "Shared AI error %1: ", "共有 AI のエラー %1: ", "共享 AI 错误 %1：",
        "共享 AI 錯誤 %1："};
    if (const auto* refused = dynamic_cast<const HostRunRefused*>(&e))
        return vq::tr(kSharedAiError).arg(refused->status()) + refused->said();
    if (const auto* ai = dynamic_cast<const AiError*>(&e)) return ai->message();
    return hostErrorText(e, currentLang());
}

QString AiTurns::lastPlainAssistantText(const ChatThread& thread, qsizetype from) {
    for (qsizetype i = thread.messages.size() - 1; i >= std::max<qsizetype>(from, 0); --i) {
        const ChatMessage& m = thread.messages[i];
        if (m.role == ChatRole::assistant && (!m.kind || m.kind->isEmpty())) return m.text;
    }
    return {};
}

}  // namespace vq::app
