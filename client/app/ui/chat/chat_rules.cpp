#include "ui/chat/chat_rules.h"

#include <QDateTime>
#include <QHash>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "ai/coop/coop_text.h"
#include "chat/host_calls.h"
#include "chat/mentions.h"
#include "i18n/chat_texts.h"
#include "ui/chat/room_panel/panel_rules.h"
#include "util/u8.h"

namespace vq::chat {

using app::ChatMessage;
using app::ChatRole;
using app::Json;
using app::u8;
using namespace vq::chat_texts;

namespace {

QString leftTrimmed(const QString& s) {
    qsizetype i = 0;
    while (i < s.size() && s[i].isSpace()) ++i;
    return s.mid(i);
}

QString firstLine(const QString& s) {
    const qsizetype nl = s.indexOf(u'\n');
    return (nl < 0 ? s : s.left(nl)).trimmed();
}

QDateTime local(qint64 secs) {
    return QDateTime::fromSecsSinceEpoch(secs);
}

// The local day of an instant. Asking the system time zone costs a file lookup each time
// and a list asks for every message on every change, so days are kept per minute.
QDate localDay(qint64 secs) {
    static QHash<qint64, QDate> days;
    const qint64 minute = secs / 60;
    const auto it = days.constFind(minute);
    if (it != days.cend()) return *it;
    if (days.size() > 100'000) days.clear();
    const QDate day = local(secs).date();
    days.insert(minute, day);
    return day;
}

QString two(int n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

std::optional<QString> jsonText(const Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QStringList jsonTexts(const Json& j, const char* key) {
    QStringList out;
    const auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (e.is_string()) out.append(QString::fromStdString(e.get<std::string>()));
    return out;
}

std::optional<qint64> jsonInt(const Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<qint64>();
}

}  // namespace

// ---- messages the program wrote

bool isAutoSystemMsg(const ChatMessage& m) {
    return m.role == ChatRole::user && leftTrimmed(m.text).startsWith(u8("[xiltalk 자동]"));
}

bool isBgNoticeMsg(const ChatMessage& m) {
    if (m.role != ChatRole::assistant) return false;
    const QString t = leftTrimmed(m.text);
    return t.startsWith(u8("⏳ 백그라운드 작업")) || t.startsWith(u8("✅ 백그라운드 작업")) ||
           t.startsWith(u8("⚠️ 백그라운드 작업"));
}

bool isProcessMsg(const ChatMessage& m) {
    return isAutoSystemMsg(m) || isBgNoticeMsg(m);
}

bool isFailureNotice(const QString& text) {
    const QString t = leftTrimmed(text);
    for (const char* sign : {"⚠", "❌", "❗", "🛑"})
        if (t.startsWith(u8(sign))) return true;
    return false;
}

QString processSummary(const ChatMessage& m) {
    QString t = leftTrimmed(m.text);
    if (isAutoSystemMsg(m)) return firstLine(t);
    const qsizetype log = t.indexOf(u8("로그:"));
    if (log > 0) t = t.left(log);
    return firstLine(t);
}

bool processFailed(const QString& text) {
    const QString t = leftTrimmed(text);
    if (isFailureNotice(t)) return true;
    if (t.contains(QLatin1String("exit 0")))
        return t.contains(QLatin1String("error - ")) || t.contains(QLatin1String("Error:")) ||
               t.contains(u8("[오류 출력]"));
    return t.contains(QLatin1String("exit "));
}

// ---- a bot's badge

QString botBadgeShown(const QString& badge) {
    static const QString botMark = QString::fromUtf8(kBotBadgeMark.ko);
    QString rest = badge;
    QString mark;
    if (rest.endsWith(botMark)) {
        rest.chop(botMark.size());
        mark = vq::tr(kBotBadgeMark);
    }
    if (rest == QString::fromUtf8(kCoopBadge.ko)) return vq::tr(kCoopBadge) + mark;
    if (rest == QString::fromUtf8(kSubRoomBadge.ko)) return vq::tr(kSubRoomBadge) + mark;
    // "<owner> · <source>" or "<source>": a source word other than a device's own AI.
    static const QString dot = QStringLiteral(" · ");
    const qsizetype at = rest.lastIndexOf(dot);
    const QString head = at >= 0 ? rest.left(at + dot.size()) : QString();
    const QString word = at >= 0 ? rest.mid(at + dot.size()) : rest;
    for (const char* source : {"ext", "context", "borrow"}) {
        const QString key = QString::fromLatin1(source);
        if (word == app::rooms::aiSourceBadge(key, QString()))
            return head + panel::aiBadge(key) + mark;
    }
    return rest + mark;
}

// ---- a message its host did not take

QString notSentText(const app::PostRefusal& why) {
    QString reason;
    // What the rooms' hosts say with a refusal of a member, or with no answer, is a code
    // or a network error: the words here already say all of it.
    bool hostLine = true;
    switch (why.status) {
        case 413:
            reason = vq::tr(kNotSentTooLong);
            break;
        case 429:
            reason = vq::tr(kNotSentAllowance);
            break;
        case 403:
        case 404:
            reason = vq::tr(kNotSentNotMember);
            hostLine = false;
            break;
        case 0:
        case 502:
            reason = vq::tr(kNotSentNoAnswer);
            hostLine = false;
            break;
        default:
            reason = trArg(kNotSentOther, QString::number(why.status));
    }
    QString out = vq::tr(kNotSent) + QStringLiteral(" — ") + reason;
    const QString said = app::peerLine(why.said);
    if (hostLine && !said.isEmpty()) out += u'\n' + trArg(kNotSentHostSays, said);
    return out;
}

// ---- times

QString fmtBubbleTime(qint64 secs) {
    const QTime t = local(secs).time();
    return two(t.hour()) + u':' + two(t.minute());
}

bool sameDay(qint64 a, qint64 b) {
    if (a <= 0 || b <= 0) return true;
    return localDay(a) == localDay(b);
}

QString dateLabel(qint64 secs, qint64 nowMs, AppLang lang) {
    const QDate day = local(secs).date();
    const QDate today = QDateTime::fromMSecsSinceEpoch(nowMs).date();
    if (day == today) return tr(kToday);
    if (day == today.addDays(-1)) return tr(kYesterday);
    const QString y = QString::number(day.year()), m = QString::number(day.month()),
                  d = QString::number(day.day());
    const bool sameYear = day.year() == today.year();
    switch (lang) {
        case AppLang::ko:
            return sameYear ? m + u8("월 ") + d + u8("일")
                            : y + u8("년 ") + m + u8("월 ") + d + u8("일");
        case AppLang::en:
            return sameYear ? m + u'/' + d : y + u'-' + m + u'-' + d;
        case AppLang::ja:
        case AppLang::zhHans:
        case AppLang::zhHant:
            break;
    }
    return sameYear ? m + u8("月") + d + u8("日") : y + u8("年") + m + u8("月") + d + u8("日");
}

QString stamp(qint64 secs) {
    if (secs <= 0) return {};
    const QDateTime t = local(secs);
    return two(t.date().month()) + u'-' + two(t.date().day()) + u' ' + two(t.time().hour()) + u':' +
           two(t.time().minute());
}

// ---- the list

int itemCount(int transfers, bool busy, int messages) {
    return transfers + (busy ? 1 : 0) + messages;
}

ListItem itemAt(int i, int transfers, bool busy, int messages) {
    if (i < transfers) return {ListItem::Kind::transfer, transfers - 1 - i};
    if (busy && i == transfers) return {ListItem::Kind::typing, 0};
    return {ListItem::Kind::message, messages - 1 - (i - transfers - (busy ? 1 : 0))};
}

bool dateChipBefore(const QList<ChatMessage>& messages, int k) {
    if (k < 0 || k >= messages.size() || messages[k].ts <= 0) return false;
    return k == 0 || !sameDay(messages[k - 1].ts, messages[k].ts);
}

bool regenerateShown(bool busy, const QList<ChatMessage>& messages, bool guideThread,
                     bool hostRefuses) {
    if (busy || hostRefuses || messages.isEmpty() || messages.last().role != ChatRole::assistant)
        return false;
    if (guideThread && std::none_of(messages.begin(), messages.end(),
                                    [](const ChatMessage& m) { return m.role == ChatRole::user; }))
        return false;
    return true;
}

ReplyControls replyControls(const QList<ChatMessage>& messages, int k,
                            const ReplyContext& context) {
    if (k < 0 || k >= messages.size() || !context.hasCurrent || context.guestRoom) return {};
    int lastAnswer = -1;
    for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i)
        if (messages[i].role == ChatRole::assistant) {
            lastAnswer = i;
            break;
        }
    const ChatMessage& m = messages[k];
    if (k != lastAnswer || m.modelFlagS) return {};
    ReplyControls c;
    c.judge = m.judgedSimple() && !context.threadBusy;
    c.model = m.model.has_value() && !m.model->isEmpty() && context.engineHasChoices;
    return c;
}

// ---- the mode bar

QString modeBarLabel(const ModeBarInputs& in) {
    if (in.remoteHost) {
        if (in.borrowed) return trArg(kSharedAi, in.hostLabel);
        QString label = in.hostLabel;
        if (!in.remoteDetail.isEmpty()) label += QStringLiteral(" · ") + in.remoteDetail;
        return trArg(kAiHost, label);
    }
    if (in.servingOthers) return trArg(kThisHostServes, in.engine);
    return trArg(kThisComputerAi, in.engine);
}

QString engineDisplay(const app::AiEngineName& engine) {
    return engine.kind == app::AiEngineKind::custom ? tr(kCustomCommand) : engine.label;
}

// ---- following new content

FollowStep afterChange(bool threadChanged, double offset, double lastMax, double newMax,
                       bool pillShown) {
    FollowStep step;
    if (threadChanged) {
        step.jumpToBottom = true;
    } else if (offset <= kFollowWithin) {
        step.animateToBottom = true;
    } else if (newMax > lastMax + 1 && !pillShown) {
        step.showPill = true;
    }
    return step;
}

bool pillHidesAt(double offset, bool pillShown) {
    return pillShown && offset < kPillHidesBelow;
}

double chatTextScale(double systemScale, double chatScale) {
    return std::min(2.0, systemScale * chatScale);
}

// ---- who wrote a message

bool isMine(const ChatMessage& m, const QString& email) {
    if (m.role != ChatRole::user) return false;
    return !m.sender || m.sender->isEmpty() || *m.sender == email;
}

Coop coopKind(const ChatMessage& m) {
    if (m.role == ChatRole::user) return Coop::none;
    const QString kind = m.kind.value_or(QString());
    if (kind == u"ai_query") return Coop::query;
    if (kind == u"ai_order") return Coop::order;
    // The room's host labels a synthesis in its own language.
    if (kind != u"ai_reply" && kind != u"ai_order_reply" && app::isSynthesisText(m.text))
        return Coop::summary;
    return Coop::none;
}

// ---- the marks line

QList<MarkPill> markPills(const std::optional<Json>& marks) {
    QList<MarkPill> pills;
    if (!marks || !marks->is_object()) return pills;
    const Json& mk = *marks;
    if (const auto basis = jsonText(mk, "basis"); basis && !basis->isEmpty()) {
        const QChar grade = basis->at(0);
        const QString ref = basis->mid(1).trimmed();
        if (grade == u'a')
            pills.append({trArg(kBasis, ref.isEmpty() ? QStringLiteral("a") : ref),
                          MarkPill::Ink::successInk, 0.12});
        else if (grade == u'b')
            pills.append({trArg(kBasisUnclear, ref).trimmed(), MarkPill::Ink::noticeInk, 0.12});
        else
            pills.append({tr(kNotInPlan), MarkPill::Ink::noticeInk, 0.12});
    }
    if (const auto it = mk.find("noBasis"); it != mk.end() && it->is_boolean() && it->get<bool>())
        pills.append({tr(kNoBasis), MarkPill::Ink::textMuted, 0.15});
    for (const QString& d : jsonTexts(mk, "decisions"))
        pills.append({trArg(kDecisionRecorded, d), MarkPill::Ink::accent, 0.12});
    for (const QString& c : jsonTexts(mk, "conflicts"))
        pills.append({trArg(kDecisionConflict, c), MarkPill::Ink::danger, 0.12});
    if (const auto n = jsonInt(mk, "todos"); n && *n > 0)
        pills.append({trArg(kTodoPlus, QString::number(*n)), MarkPill::Ink::accent, 0.12});
    if (const auto n = jsonInt(mk, "opens"); n && *n > 0)
        pills.append({trArg(kOpenPlus, QString::number(*n)), MarkPill::Ink::aiInk, 0});
    return pills;
}

QString senderName(const std::optional<QString>& sender) {
    if (!sender || sender->isEmpty()) return QStringLiteral("?");
    return *sender;
}

// ---- the typing bubble

int nextPhraseIndex(int index, int n, int random) {
    if (n <= 1) return 0;
    return (index + 1 + random) % n;
}

double dotOffset(int dot, double v) {
    return -3.5 * std::max(0.0, std::sin(2 * std::numbers::pi * (v - 0.15 * dot)));
}

double wavySize(int phraseIndex, int word) {
    static constexpr double kSizes[6] = {11.0, 14.5, 12.0, 15.5, 13.0, 10.5};
    return kSizes[((phraseIndex + word) % 6 + 6) % 6];
}

// ---- the AI action log

QString actionHeader(int count) {
    return count <= 0 ? tr(kDidNone) : trArg(kDidCount, QString::number(count));
}

ToolIcon toolIcon(const QString& tool) {
    if (tool == u"Read") return ToolIcon::document;
    if (tool == u"Write" || tool == u"Edit" || tool == u"NotebookEdit") return ToolIcon::edit;
    if (tool == u"Bash" || tool == u"PowerShell") return ToolIcon::terminal;
    if (tool == u"Grep" || tool == u"Glob") return ToolIcon::search;
    if (tool == u"WebFetch" || tool == u"WebSearch") return ToolIcon::web;
    return ToolIcon::tool;
}

QString toolIconName(ToolIcon icon) {
    switch (icon) {
        case ToolIcon::document:
            return QStringLiteral("document");
        case ToolIcon::edit:
            return QStringLiteral("edit");
        case ToolIcon::terminal:
            return QStringLiteral("terminal");
        case ToolIcon::search:
            return QStringLiteral("search");
        case ToolIcon::web:
            return QStringLiteral("web");
        case ToolIcon::tool:
            break;
    }
    return QStringLiteral("tool");
}

TierInk modelTierInk(const QList<app::ModelChoice>& choices, const QString& id) {
    const auto n = choices.size();
    qsizetype i = -1;
    for (qsizetype k = 0; k < n; ++k)
        if (choices[k].id == id) i = k;
    if (i < 0 || n < 2) return TierInk::accent;
    if (i == n - 1) return TierInk::notice;
    if (i == n - 2) return TierInk::success;
    return TierInk::accent;
}

QString ladderLabel(const QList<app::ModelChoice>& ladder, const QString& id) {
    for (const auto& c : ladder)
        if (c.id == id) return c.label;
    return id;
}

std::optional<QString> modelFromLabel(const QList<app::ModelChoice>& ladder,
                                      const std::optional<QString>& model,
                                      const std::optional<QString>& from) {
    if (!model || model->isEmpty() || !from || from->isEmpty() || *from == *model)
        return std::nullopt;
    return ladderLabel(ladder, *from) + QStringLiteral(" →");
}

QString judgeChipText(const QString& label, bool tappable) {
    if (!tappable) return label;
    return label + QStringLiteral(" · ") + tr(kAsTask) + QStringLiteral(" ↻");
}

QString judgeChipTip(bool tappable) {
    return tr(tappable ? kRedoAsTask : kHowClassified);
}

QString modelChipTip(const QString& label, bool tappable) {
    return tappable ? tr(kChooseModel) : label;
}

// ---- the rule log

QString RuleAuditEvent::headline() const {
    switch (kind) {
        case RuleAuditKind::ask:
            return u8("승인 요청 — ") + title + u8(" (") + detected + u8(")");
        case RuleAuditKind::answer:
            if (outcome == u"approved") return u8("사용자 승인 — ") + detected;
            if (outcome == u"denied") return u8("사용자 거부 — ") + detected;
            return u8("시간 초과로 거부 — ") + detected;
        case RuleAuditKind::deny:
            return u8("코드가 막음 — ") + title + u8(" (") + detected + u8(")");
        case RuleAuditKind::enforce:
            return u8("강제 켜짐 — ") + note;
        case RuleAuditKind::enforceOff:
            break;
    }
    return u8("강제 없음(부탁만) — ") + note;
}

std::optional<RuleAuditEvent> RuleAuditEvent::fromJson(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    RuleAuditEvent e;
    const QString k = jsonText(j, "k").value_or(QString());
    if (k == u"ask")
        e.kind = RuleAuditKind::ask;
    else if (k == u"answer")
        e.kind = RuleAuditKind::answer;
    else if (k == u"deny")
        e.kind = RuleAuditKind::deny;
    else if (k == u"enforce")
        e.kind = RuleAuditKind::enforce;
    else
        e.kind = RuleAuditKind::enforceOff;
    e.at = jsonInt(j, "at").value_or(0);
    e.tool = jsonText(j, "tool").value_or(QString());
    e.subject = jsonText(j, "subject").value_or(QString());
    e.rule = jsonText(j, "rule").value_or(QString());
    e.title = jsonText(j, "title").value_or(QString());
    e.detected = jsonText(j, "detected").value_or(QString());
    e.outcome = jsonText(j, "outcome").value_or(QString());
    e.note = jsonText(j, "note").value_or(QString());
    return e;
}

RuleEnforceMode ruleEnforceModeFromAudit(const QList<RuleAuditEvent>& events) {
    for (auto it = events.crbegin(); it != events.crend(); ++it) {
        if (it->kind == RuleAuditKind::enforce) return RuleEnforceMode::ask;
        if (it->kind == RuleAuditKind::enforceOff)
            return it->note == u8(kPassAllNote) ? RuleEnforceMode::passAll : RuleEnforceMode::ask;
    }
    return RuleEnforceMode::ask;
}

RuleRowLook ruleRowLook(const RuleAuditEvent& e) {
    using Ink = RuleRowLook::Ink;
    switch (e.kind) {
        case RuleAuditKind::ask:
            return {Ink::noticeInk, 1};
        case RuleAuditKind::answer:
            return e.outcome == u"approved" ? RuleRowLook{Ink::successInk, 2}
                                            : RuleRowLook{Ink::dangerInk, 3};
        case RuleAuditKind::deny:
            return {Ink::dangerInk, 3};
        case RuleAuditKind::enforce:
            return {Ink::successInk, 4};
        case RuleAuditKind::enforceOff:
            break;
    }
    return {Ink::textSecondary, 4};
}

}  // namespace vq::chat
