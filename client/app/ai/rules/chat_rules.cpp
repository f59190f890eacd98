#include "ai/rules/chat_rules.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

#include <stdexcept>

#include "ai/engine/ai_engine.h"
#include "ai/rules/rule_hook_claude.h"
#include "ai/run/ai_result.h"
#include "chat/chat_seams.h"
#include "chat/room_api/room_api.h"
#include "chat/store_files.h"
#include "i18n/tr.h"
#include "util/app_time.h"
#include "util/u8.h"

namespace vq::app {

using Json = nlohmann::ordered_json;

namespace {

const char* const kPassAllNote = "사용자 설정: 정지 없이 모두 통과";

QString folderRulesPath(const QString& folder) {
    return folder + "/.vq/ai_rules.md";
}

// A member folder's name is the member's e-mail address.
bool looksLikeEmail(const QString& name) {
    static const QRegularExpression re(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    return re.match(name).hasMatch();
}

QString lastElement(const QString& path) {
    static const QRegularExpression sep(QStringLiteral("[/\\\\]"));
    const QStringList parts = path.split(sep, Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last().trimmed();
}

QString withoutTrailingSeparators(QString path) {
    while (path.size() > 1 && (path.endsWith('/') || path.endsWith('\\'))) path.chop(1);
    return path;
}

}  // namespace

ChatRules::ChatRules(AppTime& time, TurnRooms& rooms, Options options)
    : time_(time),
      rooms_(rooms),
      opt_(std::move(options)),
      audit_(
          time, [&rooms] { return rooms.storeDir(); },
          [&rooms](const QString& line) { rooms.log(line); }) {}

ChatRules::~ChatRules() = default;

// ---- layers

QList<RuleItem> ChatRules::baseLayer() {
    if (!base_) {
        QFile f(opt_.basePackPath);
        base_ = f.open(QIODevice::ReadOnly)
                    ? RulePack::parse(QString::fromUtf8(f.readAll()), u8("corvane 기본"))
                    : QList<RuleItem>{};
    }
    return *base_;
}

QList<RuleItem> ChatRules::fileLayer(const QString& path, const QString& label) const {
    const auto bytes = readStoreFile(path);
    if (!bytes) return {};
    return RulePack::parse(QString::fromUtf8(*bytes), label);
}

QString ChatRules::mergedRules(bool dev, const QString& mainFolder, const QString& folder,
                               bool chat) {
    mergeRules(mainFolder, folder, true);
    return RulePack::render(current_, dev, chat);
}

void ChatRules::mergeRules(const QString& mainFolder, const QString& folder, bool report) {
    QList<QList<RuleItem>> layers{
        baseLayer(), fileLayer(rooms_.storeDir() + "/" + kUserRulesFile, u8("내 규칙"))};
    if (!mainFolder.trimmed().isEmpty())
        layers.append(fileLayer(folderRulesPath(mainFolder), u8("메인방 폴더")));
    if (!folder.trimmed().isEmpty())
        layers.append(fileLayer(folderRulesPath(folder), u8("이 폴더")));
    const RuleMergeResult merged = RulePack::merge(layers);
    if (report && !merged.ignored.isEmpty()) {
        QStringList texts;
        for (const auto& i : merged.ignored) texts << i.text();
        log(u8("rules: 오버레이 무시 — ") + texts.join(", "));
    }
    const RuleEnforceResult checked = RulePack::applyEnforcers(merged.items);
    if (report && !checked.demoted.isEmpty()) {
        QStringList texts;
        for (const auto& d : checked.demoted) texts << d.text();
        log(u8("rules: 강제기 미등록 격하 — ") + texts.join(", "));
    }
    current_ = checked.items;
}

// ---- the hook

void ChatRules::ensureHost() {
    if (host_) return;
    RuleApprovalHost::Hooks hooks;
    hooks.judge = [this](const QString& tool, const Json& input, const QString& run) {
        return judge(tool, input, run);
    };
    hooks.changed = [this] { syncApprovals(); };
    // A hook script that names no run (one written before it did) files its call under
    // the hooked run that started last and still runs.
    hooks.currentThread = [this] { return hookedRuns_.isEmpty() ? QString() : hookedRuns_.last(); };
    // A run's approvals show in its thread.
    hooks.threadOf = [this](const QString& run) { return runs_.value(run).thread; };
    hooks.audit = [this](const RuleAuditEvent& e) { audit_.add(e); };
    hooks.log = [this](const QString& line) { log(line); };
    host_ = std::make_unique<RuleApprovalHost>(time_, std::move(hooks));
}

RuleGate::Call ChatRules::gateCall(const TurnGuard& guard, const QString& cwd) {
    RuleGate::Call call;
    call.allowedRoots = guard.roots;
    call.chatRoots = guard.chatRoots;
    call.noExec = guard.refuseExec;
    call.askExec = guard.askExec;
    call.guardOn = true;
    call.cwd = cwd;
    return call;
}

GateVerdict ChatRules::judge(const QString& tool, const Json& input, const QString& run) {
    // A call that names a run no longer running comes from an engine that outlived its
    // run: whatever held that run is gone with it.
    if (!run.isEmpty() && !runs_.contains(run))
        return {GateDecision::deny, QStringLiteral("run-ended"), u8("끝난 실행"),
                u8("실행이 끝난 엔진의 호출"), RuleGate::clip(RuleGate::commandOf(input))};
    const HookedRun hooked = runs_.value(run);
    if (hooked.guard)
        return RuleGate::judge(gateCall(*hooked.guard, hooked.cwd), input, tool, current_);
    const bool guest = isGuest();
    RuleGate::Call call;
    call.noExec = guest && !mayExecute();
    call.guardOn = guest;
    call.cwd = hooked.cwd;
    if (guest) {
        call.allowedRoots = roots_;
        for (const QString& root : roots_)
            if (looksLikeEmail(lastElement(root)))
                call.chatRoots << withoutTrailingSeparators(root) + "/.corvane";
    }
    return RuleGate::judge(call, input, tool, current_);
}

QString ChatRules::deviceName() const {
    const ChatAppCore* core = rooms_.core();
    return core ? core->hostname() : QString();
}

QString ChatRules::guardRefusal(const AiEngineSpec& spec, bool publicHost,
                                const std::optional<QString>& failure, const QString& device) {
    // Why the turn did not run, then what would run it.
    TextSet head = publicHost
                       ? TextSet{u8("공용 호스트의 안전장치를 걸 수 없어 이번 턴을 실행하지 "
                                    "않았습니다 — "),
                                 u8("This turn did not run: a member's turn on this public host "
                                    "cannot be guarded here — "),
                                 u8("公開ホストのメンバーのターンに安全装置をかけられないため、"
                                    "このターンは実行しませんでした — "),
                                 u8("无法为公共主机上成员的这一轮加上安全防护，因此未执行本轮 — "),
                                 u8("無法為公共主機上成員的這一輪加上安全防護，因此未執行本輪 — ")}
                       : TextSet{u8("다른 계정의 요청에 안전장치를 걸 수 없어 이번 턴을 실행하지 "
                                    "않았습니다 — "),
                                 u8("This turn did not run: a request from another account "
                                    "cannot be guarded here — "),
                                 u8("他のアカウントからの依頼に安全装置をかけられないため、"
                                    "このターンは実行しませんでした — "),
                                 u8("无法为其他账户的请求加上安全防护，因此未执行本轮 — "),
                                 u8("無法為其他帳戶的請求加上安全防護，因此未執行本輪 — ")};
    const QString label = spec.label;
    const TextSet why =
        failure
            ? TextSet{u8("도구 호출을 검사하는 훅을 설치하지 못했습니다: ") + *failure,
                      u8("the hook that checks its tool calls could not be installed: ") + *failure,
                      u8("ツール呼び出しを検査するフックを設置できませんでした: ") + *failure,
                      u8("未能安装检查工具调用的钩子：") + *failure,
                      u8("未能安裝檢查工具呼叫的鉤子：") + *failure}
        : publicHost
            ? TextSet{u8("이 호스트의 AI 엔진(") + label +
                          u8(")은 도구 호출을 검사하는 훅을 지원하지 않습니다. 멤버의 턴은 Claude "
                             "Code 엔진에서만 실행됩니다."),
                      u8("this host's AI engine (") + label +
                          u8(") has no hook to check its tool calls. Members' turns run only on "
                             "the Claude Code engine."),
                      u8("このホストの AI エンジン（") + label +
                          u8("）はツール呼び出しを検査するフックに対応していません。メンバーの"
                             "ターンは Claude Code エンジンでのみ実行されます。"),
                      u8("此主机的 AI 引擎（") + label +
                          u8("）不支持检查工具调用的钩子。成员的轮次仅在 Claude Code "
                             "引擎上执行。"),
                      u8("此主機的 AI 引擎（") + label +
                          u8("）不支援檢查工具呼叫的鉤子。成員的輪次僅在 Claude Code "
                             "引擎上執行。")}
        // The room's members read it on their own devices: the engine is named by the
        // device it runs on, never as "this device's".
        : device.isEmpty()
            ? TextSet{u8("요청받은 기기의 AI 엔진(") + label +
                          u8(")은 도구 호출을 검사하는 훅을 지원하지 않습니다. 다른 계정의 요청은 "
                             "Claude Code 엔진에서만 실행됩니다."),
                      u8("the asked device's AI engine (") + label +
                          u8(") has no hook to check its tool calls. Requests from other "
                             "accounts run only on the Claude Code engine."),
                      u8("依頼された端末の AI エンジン（") + label +
                          u8("）はツール呼び出しを検査するフックに対応していません。他のアカウント"
                             "からの依頼は Claude Code エンジンでのみ実行されます。"),
                      u8("被请求设备的 AI 引擎（") + label +
                          u8("）不支持检查工具调用的钩子。其他账户的请求仅在 Claude Code "
                             "引擎上执行。"),
                      u8("被請求裝置的 AI 引擎（") + label +
                          u8("）不支援檢查工具呼叫的鉤子。其他帳戶的請求僅在 Claude Code "
                             "引擎上執行。")}
            : TextSet{device + u8("의 AI 엔진(") + label +
                          u8(")은 도구 호출을 검사하는 훅을 지원하지 않습니다. 다른 계정의 요청은 "
                             "Claude Code 엔진에서만 실행됩니다."),
                      device + u8("'s AI engine (") + label +
                          u8(") has no hook to check its tool calls. Requests from other "
                             "accounts run only on the Claude Code engine."),
                      device + u8(" の AI エンジン（") + label +
                          u8("）はツール呼び出しを検査するフックに対応していません。他のアカウント"
                             "からの依頼は Claude Code エンジンでのみ実行されます。"),
                      device + u8(" 的 AI 引擎（") + label +
                          u8("）不支持检查工具调用的钩子。其他账户的请求仅在 Claude Code "
                             "引擎上执行。"),
                      device + u8(" 的 AI 引擎（") + label +
                          u8("）不支援檢查工具呼叫的鉤子。其他帳戶的請求僅在 Claude Code "
                             "引擎上執行。")};
    return vq::tr(TextSet{head.ko + why.ko, head.en + why.en, head.ja + why.ja, head.zh + why.zh,
                          head.zhHant + why.zhHant});
}

RunHook ChatRules::installRuleHook(const AiEngineSpec& spec, const HookAsk& ask) {
    const std::optional<TurnGuard>& turn = ask.guard;
    const bool publicHost = isGuest();
    const bool guest = publicHost || turn;
    // A tool-less answer has nothing to hook; an engine without a tool-less form answers
    // with its tools, as any other run.
    if (ask.chatOnly && (!guest || spec.toolLessArgv)) return {};
    if (!guest) {
        // The account's own runs: as the user's rules and mode say, on engines that
        // run here and take a hook.
        if (ask.borrowed || spec.kind == AiEngineKind::custom) return {};
    }
    QList<RuleItem> enforced;
    for (const RuleItem& r : current_)
        if (r.enforce != RuleEnforce::prompt) enforced.append(r);
    const bool noExec = turn ? turn->refuseExec : guest && !mayExecute();
    if (!guest) {
        if (enforceMode() == RuleEnforceMode::passAll) {
            if (!enforced.isEmpty()) audit_.enforceState(false, u8(kPassAllNote));
            return {};
        }
        if (enforced.isEmpty()) return {};
    }
    // A guarded run on a borrowed engine: the lender answers it without tools, and no
    // engine of this device runs for it.
    if (ask.borrowed) {
        log("rule gate: " + spec.id + u8(" borrowed — a guarded run goes tool-less to the lender"));
        RunHook lender;
        lender.toLender = true;
        return lender;
    }
    try {
        QString workDir = ask.cwd;
        if (publicHost && !turn) {
            refreshGuardRoots();
            workDir = clampCwd(ask.cwd);
        }
        if (spec.kind != AiEngineKind::claude) {
            log("rule gate: " + spec.id + u8("는 훅 미지원 — 이번 턴은 부탁만 적용"));
            audit_.enforceState(false, spec.id + u8("는 훅 미지원 — 부탁(prompt)만 적용"));
            // A guarded run never runs unguarded: without a hook it does not run at all.
            if (guest) {
                log("rule gate: " + spec.id + u8(" cannot hold a guarded run — refused (") +
                    ask.thread + ")");
                throw GuardRefused(
                    guardRefusal(spec, publicHost && !turn, std::nullopt, deviceName()));
            }
            return {};
        }
        ensureHost();
        host_->ensureStarted();
        const QStringList args =
            ClaudeHookAdapter::install(rooms_.storeDir(), host_->endpoint(), host_->token(), guest);
        // Only a hook in place makes a hooked run. A warm engine's next turn takes the name
        // its hook already carries; what a run of that name left waiting goes first.
        RunHook hook;
        hook.args = args;
        hook.run =
            ask.run.isEmpty() ? QStringLiteral("run-") + QString::number(runSerial_ + 1) : ask.run;
        hook.serial = ++runSerial_;
        hook.guard = turn;
        if (runs_.contains(hook.run)) host_->cancelAll(hook.run);
        runs_.insert(hook.run, HookedRun{ask.thread, workDir, hook.guard, hook.serial});
        hookedRuns_.removeAll(hook.run);
        hookedRuns_.append(hook.run);
        QStringList ids;
        for (const RuleItem& r : enforced) ids << r.id;
        if (noExec) ids << QStringLiteral("public-host-no-exec");
        if (turn && turn->askExec) ids << QStringLiteral("member-exec-approval");
        if (guest) ids << QStringLiteral("public-host-path-guard");
        log(u8("rule gate: 강제 ") + ids.join(",") + " → " + spec.id + u8(" 훅 설치 (") +
            args.join(" ") + ") " + hook.run + " " + ask.thread);
        audit_.enforceState(true, ids.join(", ") + u8(" · ") + spec.id + u8(" 훅"));
        return hook;
    } catch (const GuardRefused&) {
        throw;
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        log(u8("rule gate: 훅 설치 실패 — ") + error);
        audit_.enforceState(false, u8("훅 설치 실패 — ") + error);
        // A guarded run does not run at all: the refusal says so instead.
        if (guest) throw GuardRefused(guardRefusal(spec, publicHost && !turn, error, deviceName()));
        if (ThreadPtr t = rooms_.thread(ask.thread)) {
            const ChatMessage note(
                ChatRole::system,
                u8("⚠️ 규칙 강제를 걸지 못했습니다 — 이번 턴은 "
                   "부탁(prompt)만 적용됩니다: ") +
                    error,
                rooms_.now());
            rooms_.detach(
                rooms_.store().edit(t, [note](ChatThread& r) { r.messages.append(note); }));
        }
        return {};
    }
}

QString ChatRules::approvalSignature() const {
    if (!host_ || !host_->started()) return {};
    const QByteArray digest =
        QCryptographicHash::hash(host_->token().toUtf8(), QCryptographicHash::Sha256);
    return host_->endpoint() + u' ' + QString::fromLatin1(digest.toHex());
}

void ChatRules::cancelApprovals(const RunHook& run) {
    const auto it = runs_.constFind(run.run);
    if (it == runs_.constEnd() || it->serial != run.serial) return;
    runs_.erase(it);
    hookedRuns_.removeAll(run.run);
    if (host_) host_->cancelAll(run.run);
}

// ---- approvals in the threads

QList<ThreadPtr> ChatRules::applyApprovalsToThreads(RoomStore& store,
                                                    const QList<ThreadPtr>& threads,
                                                    const QList<ApprovalRequest>& pending) {
    QHash<QString, QList<ApprovalRequest>> byThread;
    for (const ApprovalRequest& r : pending) byThread[r.threadId].append(r);
    QList<ThreadPtr> changed;
    for (const ThreadPtr& t : threads) {
        const QList<ApprovalRequest> group = byThread.value(t->id);
        bool same = t->approvals.size() == group.size();
        for (qsizetype i = 0; same && i < group.size(); ++i)
            same = t->approvals.at(i).id == group.at(i).id;
        if (same) continue;
        store.editUnsaved(*t, [&group](ChatThread& r) { r.approvals = group; });
        changed.append(t);
    }
    return changed;
}

void ChatRules::syncApprovals() {
    const QList<ApprovalRequest> pending = host_ ? host_->pending() : QList<ApprovalRequest>{};
    applyApprovalsToThreads(rooms_.store(), rooms_.threads(), pending);
    rooms_.told();
    emit changed();
}

void ChatRules::showOwnApprovals(const QString& threadId) {
    const ThreadPtr t = rooms_.thread(threadId);
    if (!t || !host_) return;
    QList<ApprovalRequest> shown = t->approvals;
    for (const ApprovalRequest& r : host_->pending()) {
        if (r.threadId != threadId) continue;
        if (std::none_of(shown.cbegin(), shown.cend(),
                         [&r](const ApprovalRequest& s) { return s.id == r.id; }))
            shown.append(r);
    }
    if (shown.size() == t->approvals.size()) return;
    rooms_.store().editUnsaved(*t, [&shown](ChatThread& r) { r.approvals = shown; });
    rooms_.told();
    emit changed();
}

QList<ApprovalRequest> ChatRules::pendingAll() const {
    return host_ ? host_->pending() : QList<ApprovalRequest>{};
}

QList<ApprovalRequest> ChatRules::pendingApprovals() const {
    const ThreadPtr t = rooms_.current();
    return t ? t->approvals : QList<ApprovalRequest>{};
}

// ---- a guest store's guard

void ChatRules::refreshGuardRoots() {
    if (!isGuest()) {
        roots_.clear();
        return;
    }
    try {
        QStringList roots;
        if (memberRoots) roots = memberRoots();
        for (const ThreadPtr& t : rooms_.threads())
            if (t->folder && !t->folder->trimmed().isEmpty()) roots << *t->folder;
        roots.removeDuplicates();
        roots_ = roots;
        log(u8("§18 path guard: acct ") + rooms_.storeDir().section('/', -1) + u8(" 허용 ") +
            QString::number(roots_.size()) + u8("곳"));
    } catch (const std::exception& e) {
        log(u8("§18 path guard: 허용 폴더 목록 실패(전부 거부로 둔다) — ") +
            QString::fromUtf8(e.what()));
        roots_.clear();
    }
}

QString ChatRules::clampCwd(const QString& cwd) const {
    if (!isGuest()) return cwd;
    if (!cwd.trimmed().isEmpty()) {
        const QString n = RuleGate::resolvedPath(RuleGate::normalizePath(cwd, {}));
        for (const QString& r : roots_)
            if (RuleGate::isUnder(n, RuleGate::resolvedPath(RuleGate::normalizePath(r, {}))))
                return cwd;
    }
    return roots_.isEmpty() ? QString() : roots_.first();
}

// ---- audit and mode

QList<Json> ChatRules::ruleAuditJson(int n) {
    QList<Json> out;
    for (const auto& e : audit_.audit().recent(n)) out.append(e.toJson());
    return out;
}

QCoro::Task<QList<RuleAuditEvent>> ChatRules::ruleAuditRecent() {
    if (!rooms_.isClient()) co_return audit_.audit().recent(300);
    const room_api::HostRequest audit = room_api::Audit{300}.toRequest();
    auto remoteCallTask = rooms_.hostCall(audit.methodText(), audit.target(), std::nullopt, 15'000);
    const Json answer = co_await std::move(remoteCallTask);
    QList<RuleAuditEvent> events;
    for (const Json& e : room_api::AuditReply::fromJson(answer).events)
        events.append(RuleAuditEvent::fromJson(e));
    co_return events;
}

RuleEnforceMode ChatRules::ruleEnforceModeFromAudit(const QList<RuleAuditEvent>& events) {
    for (auto it = events.crbegin(); it != events.crend(); ++it) {
        if (it->kind == RuleAuditKind::enforce) return RuleEnforceMode::ask;
        if (it->kind == RuleAuditKind::enforceOff)
            return it->note == u8(kPassAllNote) ? RuleEnforceMode::passAll : RuleEnforceMode::ask;
    }
    return RuleEnforceMode::ask;
}

RuleEnforceMode ChatRules::enforceMode() {
    const QString dir = rooms_.storeDir();
    if (!mode_ || mode_->first != dir) {
        RuleEnforceMode mode = RuleEnforceMode::ask;
        if (const auto bytes = readStoreFile(dir + "/" + kEnforceFile)) {
            const Json j = Json::parse(bytes->toStdString(), nullptr, false);
            if (j.is_object()) {
                const auto it = j.find("mode");
                if (it != j.end() && it->is_string())
                    mode = ruleEnforceModeOf(QString::fromStdString(it->get<std::string>()));
            }
        }
        mode_ = std::make_pair(dir, mode);
    }
    return mode_->second;
}

QCoro::Task<> ChatRules::setRuleEnforceMode(RuleEnforceMode mode) {
    if (rooms_.isClient())
        throw std::runtime_error(
            vq::tr(u8("강제 모드는 호스트에서만 바꿀 수 있습니다"),
                   QStringLiteral("Enforcement mode can only be changed on the host"))
                .toStdString());
    if (enforceMode() == mode) co_return;
    mode_ = std::make_pair(rooms_.storeDir(), mode);
    Json j;
    j["mode"] = ruleEnforceModeName(mode).toStdString();
    try {
        auto writeFileAtomicTask = writeFileAtomic(rooms_.storeDir() + "/" + kEnforceFile,
                                                   QByteArray::fromStdString(j.dump()), time_);
        co_await std::move(writeFileAtomicTask);
    } catch (const std::exception& e) {
        log(u8("rule gate: 강제 모드 저장 실패 — ") + QString::fromUtf8(e.what()));
    }
    if (mode == RuleEnforceMode::passAll)
        audit_.enforceState(false, u8(kPassAllNote));
    else
        audit_.enforceState(true,
                            u8("사용자 설정: 삭제·외부 전송은 허락 받기 — 다음 턴부터 훅 설치"));
    log(u8("rule gate: 강제 모드 → ") + ruleEnforceModeName(mode));
    rooms_.told();
    emit changed();
}

// ---- answers

QCoro::Task<> ChatRules::resolveApproval(QString id, bool ok) {
    if (!rooms_.isClient()) {
        resolveApprovalLocal(id, ok);
        co_return;
    }
    auto forwarding = forwardApproval(std::nullopt, id, ok);
    co_await std::move(forwarding);
}

QCoro::Task<> ChatRules::forwardApproval(std::optional<QString> room, QString id, bool ok) {
    try {
        room_api::Approve approve;
        approve.room = std::move(room);
        approve.approval = id;
        approve.ok = ok;
        const room_api::HostRequest request = approve.toRequest();
        auto remoteCallTask = rooms_.hostCall(request.methodText(), request.target(), request.body);
        co_await std::move(remoteCallTask);
    } catch (const std::exception& e) {
        log(u8("rule gate: 원격 승인 전달 실패 — ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> ChatRules::resolveThreadApproval(QString threadId, QString id, bool ok) {
    if (!rooms_.isClient()) {
        // The own store's approvals are filed under the bare thread id; a member store's
        // keys hold a scope before a ':' and never match one.
        for (const ApprovalRequest& r : pendingAll()) {
            if (r.id != id) continue;
            if (r.threadId == threadId)
                resolveApprovalLocal(id, ok);
            else
                log(QStringLiteral("rule gate: approval ") + id + QStringLiteral(" is not of ") +
                    threadId + QStringLiteral(" — answer ignored"));
            co_return;
        }
        co_return;
    }
    auto forwarding = forwardApproval(threadId, id, ok);
    co_await std::move(forwarding);
}

void ChatRules::resolveApprovalLocal(const QString& id, bool ok) {
    if (host_) host_->resolve(id, ok);
}

}  // namespace vq::app
