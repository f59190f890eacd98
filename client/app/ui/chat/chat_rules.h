#pragma once
// The chat pane's decisions as plain functions, so that tables of cases test them and
// the widgets stay thin: which item sits at which list index, when Regenerate and the
// reply controls show, the mode bar's label, following new content or showing the "New
// message" pill, the process messages, times and dates, the typing bubble's phrases,
// the marks line, the action log and the rule log's rows.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "chat/ai_records.h"
#include "chat/chat_records.h"
#include "i18n/tr.h"

namespace vq::chat {

// ---- messages the program wrote

// A user message the program sent on the user's behalf ("[xiltalk 자동]").
bool isAutoSystemMsg(const app::ChatMessage& m);
// An assistant message about a background job (started, done, failed).
bool isBgNoticeMsg(const app::ChatMessage& m);
bool isProcessMsg(const app::ChatMessage& m);
// Starts (after leading blanks) with ⚠, ❌, ❗ or 🛑.
bool isFailureNotice(const QString& text);
// The one line a folded process message shows.
QString processSummary(const app::ChatMessage& m);
bool processFailed(const QString& text);

// ---- a bot's badge

// A badge as the room's host wrote it (its words are Korean: "협조", "서브방", a source
// word of aiSourceBadge, "(봇)" after a bot's), in the app's language.
QString botBadgeShown(const QString& badge);

// ---- a message its host did not take

// What shows under it: the mark, and why in the app's own words for what the host
// answered (too long, the account's allowance used, no longer a member or not served, no
// answer, any other status), in the app's language; on a second line the host's own line
// where it can say more (a size, when to try again, a status the app has no words for).
QString notSentText(const app::PostRefusal& why);

// ---- times (local time of whole Unix seconds)

QString fmtBubbleTime(qint64 secs);
// True when either is 0 or less, else whether both fall on the same local day.
bool sameDay(qint64 a, qint64 b);
// The day chip: "Today", "Yesterday", else the date in the language's form.
QString dateLabel(qint64 secs, qint64 nowMs, AppLang lang);
// The rule log's time: "MM-dd HH:mm", empty for 0 or less.
QString stamp(qint64 secs);

// ---- the list: T transfers at the bottom, then the typing bubble while busy (B), then
// the M messages, newest first. Index 0 is the bottom.

struct ListItem {
    enum class Kind { transfer, typing, message };
    Kind kind = Kind::message;
    int index = 0;  // transfers and messages: their index in their own list
    bool operator==(const ListItem&) const = default;
};
int itemCount(int transfers, bool busy, int messages);
ListItem itemAt(int i, int transfers, bool busy, int messages);
// Message k starts a day: it has a time and is the first or another day than the one
// before it.
bool dateChipBefore(const QList<app::ChatMessage>& messages, int k);
// Under the newest message: not busy, the newest is an answer, not a guide thread
// without any user message, and not a guest room whose host refuses it (it removed this
// member, or serves the room no more).
bool regenerateShown(bool busy, const QList<app::ChatMessage>& messages, bool guideThread,
                     bool hostRefuses);

// Which of a reply's two controls apply to message k (only the thread's last answer,
// not superseded, in a thread of this device's own).
struct ReplyControls {
    bool judge = false;
    bool model = false;
    bool operator==(const ReplyControls&) const = default;
};
struct ReplyContext {
    bool hasCurrent = true;
    bool guestRoom = false;
    bool threadBusy = false;
    bool engineHasChoices = false;
};
ReplyControls replyControls(const QList<app::ChatMessage>& messages, int k,
                            const ReplyContext& context);

// ---- the mode bar

// Where this device's AI runs, whatever the open thread (a guest room too: the bar opens
// the settings of this device's AI, which also answers there when the user's AI is on).
struct ModeBarInputs {
    bool remoteHost = false;  // a host address or host device is set
    bool borrowed = false;
    QString hostLabel;  // the remote host's label (its room label in a room)
    QString remoteDetail;
    bool servingOthers = false;  // this computer accepts other devices
    QString engine;              // engineDisplay of the configured engine
};
QString modeBarLabel(const ModeBarInputs& in);
// "Custom command" for the custom engine, else its name.
QString engineDisplay(const app::AiEngineName& engine);

// ---- following new content

struct FollowStep {
    bool jumpToBottom = false;     // and hide the pill
    bool animateToBottom = false;  // 180 ms ease-out
    bool showPill = false;
    bool operator==(const FollowStep&) const = default;
};
inline constexpr double kFollowWithin = 120;
inline constexpr double kPillHidesBelow = 40;
// After a change notice has been laid out: offset is the distance from the bottom,
// lastMax and newMax the scroll extents before and now.
FollowStep afterChange(bool threadChanged, double offset, double lastMax, double newMax,
                       bool pillShown);
// Scrolling back near the bottom hides the pill.
bool pillHidesAt(double offset, bool pillShown);

// The system text scale times the chat font's, at most 2.0.
double chatTextScale(double systemScale, double chatScale);

// ---- who wrote a message

// A user message without a sender or from the signed-in account.
bool isMine(const app::ChatMessage& m, const QString& email);
enum class Coop { none, query, order, summary };
Coop coopKind(const app::ChatMessage& m);
// The name a header or quote shows for a sender: "?" for none.
QString senderName(const std::optional<QString>& sender);

// ---- the marks line of an answer ("mk")

struct MarkPill {
    enum class Ink { successInk, noticeInk, textMuted, accent, danger, aiInk };
    QString text;
    Ink ink = Ink::accent;
    double fillAlpha = 0.12;  // of the ink; aiInk pills sit on the AI fill instead
    bool operator==(const MarkPill&) const = default;
};
// Values of the wrong type count as absent.
QList<MarkPill> markPills(const std::optional<app::Json>& marks);

// ---- the typing bubble

const QStringList& typingPhrases(AppLang lang);
// The next phrase: always another one when there are two or more. `random` is a draw
// from 0 to n − 2.
int nextPhraseIndex(int index, int n, int random);
// The vertical offset of dot i at animation value v (0..1).
double dotOffset(int dot, double v);
// The font size of word i of phrase `phraseIndex`.
double wavySize(int phraseIndex, int word);

// ---- the AI action log

QString actionHeader(int count);
enum class ToolIcon { document, edit, terminal, search, web, tool };
ToolIcon toolIcon(const QString& tool);
QString toolIconName(ToolIcon icon);
enum class TierInk { accent, notice, success };
TierInk modelTierInk(const QList<app::ModelChoice>& choices, const QString& id);
// The label a model id shows: its label in the ladder, else the id itself.
QString ladderLabel(const QList<app::ModelChoice>& ladder, const QString& id);
// The "model-from →" label: only when it differs from the model.
std::optional<QString> modelFromLabel(const QList<app::ModelChoice>& ladder,
                                      const std::optional<QString>& model,
                                      const std::optional<QString>& from);
QString judgeChipText(const QString& label, bool tappable);
QString judgeChipTip(bool tappable);
QString modelChipTip(const QString& label, bool tappable);

// ---- the rule log

enum class RuleAuditKind { ask, answer, deny, enforce, enforceOff };
enum class RuleEnforceMode { ask, passAll };

struct RuleAuditEvent {
    RuleAuditKind kind = RuleAuditKind::ask;
    qint64 at = 0;
    QString tool, subject, rule, title, detected, outcome, note;
    // One line in Korean whatever the app language.
    QString headline() const;
    // Any "k" but ask, answer, deny and enforce reads as enforceOff; missing texts read "".
    static std::optional<RuleAuditEvent> fromJson(const app::Json& j);
};
// The newest enforcement event decides: on asks, off asks unless its note is the
// pass-all setting.
RuleEnforceMode ruleEnforceModeFromAudit(const QList<RuleAuditEvent>& events);
inline constexpr const char* kPassAllNote = "사용자 설정: 정지 없이 모두 통과";

struct RuleRowLook {
    enum class Ink { noticeInk, successInk, dangerInk, textSecondary };
    Ink ink = Ink::noticeInk;
    int glyph = 1;  // 1..4; the title's pass-all icon is glyph 5
    bool operator==(const RuleRowLook&) const = default;
};
RuleRowLook ruleRowLook(const RuleAuditEvent& e);

}  // namespace vq::chat
