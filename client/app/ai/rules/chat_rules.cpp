#include "ai/rules/chat_rules.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

#include <stdexcept>

#include "ai/engine/ai_engine.h"
#include "ai/rules/rule_hook_claude.h"
#include "ai/run/ai_result.h"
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
    hooks.judge = [this](const QString& tool, const Json& input, const QString& thread) {
        return judge(tool, input, thread);
    };
    hooks.changed = [this] { syncApprovals(); };
    // A hook script that names no thread (one written before it did) files its call
    // under the thread whose hooked run started last and still runs.
    hooks.currentThread = [this] { return hookedRuns_.isEmpty() ? QString() : hookedRuns_.last(); };
    hooks.audit = [this](const RuleAuditEvent& e) { audit_.add(e); };
    hooks.log = [this](const QString& line) { log(line); };
    host_ = std::make_unique<RuleApprovalHost>(time_, std::move(hooks));
}

void ChatRules::guardTurn(const QString& threadId, std::optional<TurnGuard> guard) {
    if (guard)
        guards_.insert(threadId, *guard);
    else
        guards_.remove(threadId);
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

GateVerdict ChatRules::judge(const QString& tool, const Json& input, const QString& threadId) {
    if (const auto g = turnGuard(threadId))
        return RuleGate::judge(gateCall(*g, cwdOf_.value(threadId)), input, tool, current_);
    const bool guest = isGuest();
    RuleGate::Call call;
    call.noExec = guest && !mayExecute();
    call.guardOn = guest;
    call.cwd = cwdOf_.value(threadId);
    if (guest) {
        call.allowedRoots = roots_;
        for (const QString& root : roots_)
            if (looksLikeEmail(lastElement(root)))
                call.chatRoots << withoutTrailingSeparators(root) + "/.corvane";
    }
    return RuleGate::judge(call, input, tool, current_);
}

QStringList ChatRules::installRuleHook(const AiEngineSpec& spec, const QString& threadId,
                                       const QString& cwd) {
    QList<RuleItem> enforced;
    for (const RuleItem& r : current_)
        if (r.enforce != RuleEnforce::prompt) enforced.append(r);
    const std::optional<TurnGuard> turn = turnGuard(threadId);
    const bool guest = isGuest() || turn;
    const bool noExec = turn ? turn->refuseExec : guest && !mayExecute();
    if (!guest) {
        if (enforceMode() == RuleEnforceMode::passAll) {
            if (!enforced.isEmpty()) audit_.enforceState(false, u8(kPassAllNote));
            return {};
        }
        if (enforced.isEmpty()) return {};
    }
    // A member's turn on a public host, or a turn another account asked for, never runs
    // unguarded: without a hook it does not run at all.
    const auto guestRefusal = [&turn](const QString& why) {
        return ChatSetupNeeded(
            (turn ? u8("다른 계정의 요청에 안전장치를 걸 수 없어 이번 턴을 실행하지 않았습니다 — ")
                  : u8("공용 호스트의 안전장치를 걸 수 없어 이번 턴을 실행하지 않았습니다 — ")) +
            why);
    };
    try {
        QString workDir = cwd;
        if (guest && !turn) {
            refreshGuardRoots();
            workDir = clampCwd(cwd);
        }
        if (spec.kind != AiEngineKind::claude) {
            log("rule gate: " + spec.id + u8("는 훅 미지원 — 이번 턴은 부탁만 적용"));
            audit_.enforceState(false, spec.id + u8("는 훅 미지원 — 부탁(prompt)만 적용"));
            if (guest) throw guestRefusal(spec.id + u8("는 훅 미지원"));
            return {};
        }
        ensureHost();
        host_->ensureStarted();
        const QStringList args =
            ClaudeHookAdapter::install(rooms_.storeDir(), host_->endpoint(), host_->token(), guest);
        // Only a hook in place makes the thread a hooked run: an install that failed
        // leaves no thread for calls that name none to be filed under.
        cwdOf_.insert(threadId, workDir);
        hookedRuns_.removeAll(threadId);
        if (!threadId.isEmpty()) hookedRuns_.append(threadId);
        QStringList ids;
        for (const RuleItem& r : enforced) ids << r.id;
        if (noExec) ids << QStringLiteral("public-host-no-exec");
        if (turn && turn->askExec) ids << QStringLiteral("member-exec-approval");
        if (guest) ids << QStringLiteral("public-host-path-guard");
        log(u8("rule gate: 강제 ") + ids.join(",") + " → " + spec.id + u8(" 훅 설치 (") +
            args.join(" ") + ")");
        audit_.enforceState(true, ids.join(", ") + u8(" · ") + spec.id + u8(" 훅"));
        return args;
    } catch (const ChatSetupNeeded&) {
        throw;
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        log(u8("rule gate: 훅 설치 실패 — ") + error);
        audit_.enforceState(false, u8("훅 설치 실패 — ") + error);
        if (ThreadPtr t = rooms_.thread(threadId)) {
            const ChatMessage note(
                ChatRole::system,
                u8("⚠️ 규칙 강제를 걸지 못했습니다 — 이번 턴은 "
                   "부탁(prompt)만 적용됩니다: ") +
                    error,
                rooms_.now());
            rooms_.detach(
                rooms_.store().edit(t, [note](ChatThread& r) { r.messages.append(note); }));
        }
        if (guest) throw guestRefusal(error);
        return {};
    }
}

QString ChatRules::approvalSignature() const {
    if (!host_ || !host_->started()) return {};
    const QByteArray digest =
        QCryptographicHash::hash(host_->token().toUtf8(), QCryptographicHash::Sha256);
    return host_->endpoint() + u' ' + QString::fromLatin1(digest.toHex());
}

void ChatRules::cancelApprovals(const QString& threadId) {
    if (host_) host_->cancelAll(threadId);
    cwdOf_.remove(threadId);
    hookedRuns_.removeAll(threadId);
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
