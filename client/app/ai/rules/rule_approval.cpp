#include "ai/rules/rule_approval.h"

#include <QRegularExpression>

#include <sodium.h>

#include <stdexcept>

#include "qhttp/server.h"
#include "util/app_time.h"
#include "util/u8.h"

namespace vq::app {

using Json = nlohmann::ordered_json;

namespace {

const QByteArray kJsonType = "application/json; charset=utf-8";

QString failedReason() {
    return u8("corvane 규칙 판정에 실패했습니다. 사용자에게 확인하세요.");
}

bool tokenMatches(const QByteArray& given, const QString& token) {
    const QByteArray want = token.toLatin1();
    if (want.isEmpty() || given.size() != want.size()) return false;
    return sodium_memcmp(given.constData(), want.constData(), static_cast<size_t>(want.size())) ==
           0;
}

// Ids travel with the thread to every member and come back in "/approve": they carry
// nothing a caller could count on to find another request.
QString newApprovalId() {
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    return QString::fromLatin1(hex);
}

QString threadFromHeader(const QByteArray& value) {
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$"));
    const QString t = QString::fromLatin1(value).trimmed();
    return valid.match(t).hasMatch() ? t : QString();
}

}  // namespace

QByteArray hookAllowAnswer() {
    return "{}";
}

QByteArray hookDenyAnswer(const QString& reason) {
    Json j;
    j["hookSpecificOutput"]["hookEventName"] = "PreToolUse";
    j["hookSpecificOutput"]["permissionDecision"] = "deny";
    j["hookSpecificOutput"]["permissionDecisionReason"] = reason.toStdString();
    return QByteArray::fromStdString(j.dump());
}

RuleApprovalHost::RuleApprovalHost(AppTime& time, Hooks hooks, QObject* parent)
    : QObject(parent), time_(time), hooks_(std::move(hooks)) {}

RuleApprovalHost::~RuleApprovalHost() = default;

bool RuleApprovalHost::started() const {
    return server_ != nullptr;
}

void RuleApprovalHost::ensureStarted() {
    if (server_) return;
    if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
    unsigned char raw[24];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    sodium_memzero(raw, sizeof raw);
    auto server = std::make_unique<qhttp::Server>();
    server->setHandler([this](qhttp::Exchange* e) { handle(e); });
    if (!server->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("approval server: " + server->errorString().toStdString());
    token_ = QString::fromLatin1(hex);
    sodium_memzero(hex, sizeof hex);
    server_ = std::move(server);
    log(u8("rule gate: 승인 대기소 http://127.0.0.1:") + QString::number(server_->serverPort()) +
        u8(" (loopback 전용)"));
}

QString RuleApprovalHost::endpoint() const {
    const int port = server_ ? server_->serverPort() : 0;
    return "http://127.0.0.1:" + QString::number(port) + kPath;
}

QList<ApprovalRequest> RuleApprovalHost::pending() const {
    return pending_;
}

void RuleApprovalHost::log(const QString& line) const {
    if (hooks_.log) hooks_.log(line);
}

void RuleApprovalHost::notify() const {
    if (hooks_.changed) hooks_.changed();
}

void RuleApprovalHost::handle(qhttp::Exchange* e) {
    if (e->method() != "POST" || e->path() != QLatin1String(kPath)) {
        e->respond(404);
        return;
    }
    // Checked before a body byte is read: a caller without the token gets nothing more.
    if (!tokenMatches(e->header(kTokenHeader), token_)) {
        e->respond(403);
        return;
    }
    QString run = threadFromHeader(e->header(kThreadHeader));
    if (run.isEmpty() && hooks_.currentThread) run = hooks_.currentThread();
    auto body = std::make_shared<QByteArray>();
    auto judged = std::make_shared<bool>(false);  // an ask leaves the answer open
    QPointer<qhttp::Exchange> guard(e);
    auto pump = [this, guard, body, judged, run] {
        if (!guard || *judged || guard->responseStarted()) return;
        body->append(guard->readBody());
        if (body->size() > kMaxBody) {
            log(u8("rule gate: 훅 처리 실패 (본문이 너무 큼)"));
            guard->respond(200, hookDenyAnswer(failedReason()), kJsonType);
            return;
        }
        if (guard->bodyComplete() && guard->bodyAvailable() == 0) {
            *judged = true;
            judgeBody(guard, *body, run);
        }
    };
    connect(e, &qhttp::Exchange::bodyReadyRead, this, pump);
    connect(e, &qhttp::Exchange::bodyEnded, this, pump);
    e->acceptBody();
    pump();
}

std::pair<QString, Json> RuleApprovalHost::readHookEvent(const QByteArray& body) {
    const Json event = Json::parse(body.toStdString());
    if (!event.is_object()) throw std::runtime_error("hook event is not an object");
    QString tool;
    Json input = Json::object();
    if (const auto it = event.find("tool_name"); it != event.end() && it->is_string())
        tool = QString::fromStdString(it->get<std::string>());
    if (const auto it = event.find("tool_input"); it != event.end() && it->is_object()) input = *it;
    return {tool, input};
}

void RuleApprovalHost::judgeBody(qhttp::Exchange* e, const QByteArray& body, const QString& run) {
    try {
        const auto [tool, input] = readHookEvent(body);
        GateVerdict verdict;
        try {
            if (!hooks_.judge) throw std::runtime_error("no judge");
            verdict = hooks_.judge(tool, input, run);
        } catch (const std::exception& err) {
            log(u8("rule gate: 판정 오류 → 승인 요청으로 처리 (") + QString::fromUtf8(err.what()) +
                ")");
            verdict = {GateDecision::ask, "gate-error", u8("판정 오류"), u8("판정기 오류"),
                       RuleGate::clip(RuleGate::commandOf(input))};
        }
        switch (verdict.decision) {
            case GateDecision::allow:
                e->respond(200, hookAllowAnswer(), kJsonType);
                return;
            case GateDecision::ask:
                ask(e, tool, verdict, run);
                return;
            case GateDecision::deny:
                record(RuleAuditKind::deny, tool, verdict);
                e->respond(
                    200,
                    hookDenyAnswer(u8("corvane 규칙 \"") + verdict.ruleTitle +
                                   u8("\"이 이 호출을 막았습니다(") + verdict.detected + u8(").")),
                    kJsonType);
                return;
        }
    } catch (const std::exception& err) {
        log(u8("rule gate: 훅 처리 실패 (") + QString::fromUtf8(err.what()) + ")");
        if (e && !e->responseStarted()) e->respond(200, hookDenyAnswer(failedReason()), kJsonType);
    }
}

void RuleApprovalHost::ask(qhttp::Exchange* e, const QString& tool, const GateVerdict& v,
                           const QString& run) {
    ApprovalRequest req;
    req.id = newApprovalId();
    req.tool = tool;
    req.subject = v.subject;
    req.ruleId = v.ruleId;
    req.ruleTitle = v.ruleTitle;
    req.detected = v.detected;
    req.at = time_.nowSecs();
    req.threadId = hooks_.threadOf ? hooks_.threadOf(run) : run;
    pending_.append(req);
    waiters_.insert(req.id, Waiter{QPointer<qhttp::Exchange>(e), v, tool, run});
    notify();
    record(RuleAuditKind::ask, tool, v);
}

void RuleApprovalHost::finish(const QString& id, bool ok) {
    const Waiter w = waiters_.take(id);
    record(RuleAuditKind::answer, w.tool, w.verdict, ok ? "approved" : "denied");
    if (w.exchange && !w.exchange->responseStarted()) {
        const QByteArray answer =
            ok ? hookAllowAnswer()
               : hookDenyAnswer(u8("사용자가 승인하지 않았습니다 — corvane 규칙 \"") +
                                w.verdict.ruleTitle + "\"(" + w.verdict.detected +
                                u8("). 실행하지 말고, 무엇을 하려 했는지 대화로 설명하라."));
        w.exchange->respond(200, answer, kJsonType);
    }
    pending_.removeIf([&id](const ApprovalRequest& r) { return r.id == id; });
    notify();
}

void RuleApprovalHost::resolve(const QString& id, bool ok) {
    if (waiters_.contains(id)) {
        finish(id, ok);
        return;
    }
    if (std::any_of(pending_.cbegin(), pending_.cend(),
                    [&id](const ApprovalRequest& r) { return r.id == id; })) {
        log(u8("rule gate: 답할 대기가 없는 승인 요청 정리 (") + id + ")");
        pending_.removeIf([&id](const ApprovalRequest& r) { return r.id == id; });
        notify();
    }
}

void RuleApprovalHost::cancelAll(const QString& run) {
    QStringList ids;
    for (const ApprovalRequest& r : pending_)
        if (const auto w = waiters_.constFind(r.id); w != waiters_.constEnd() && w->run == run)
            ids.append(r.id);
    for (const QString& id : ids) finish(id, false);
}

void RuleApprovalHost::record(RuleAuditKind kind, const QString& tool, const GateVerdict& v,
                              const QString& outcome) {
    if (!hooks_.audit) return;
    RuleAuditEvent ev;
    ev.kind = kind;
    ev.at = time_.nowSecs();
    ev.tool = tool;
    ev.subject = v.subject;
    ev.rule = v.ruleId;
    ev.title = v.ruleTitle;
    ev.detected = v.detected;
    ev.outcome = outcome;
    try {
        hooks_.audit(ev);
    } catch (const std::exception& err) {
        log(u8("rule gate: 감사 기록 실패 — ") + QString::fromUtf8(err.what()));
    }
}

}  // namespace vq::app
