#pragma once
// The composer's, find's, the recording bar's and the model sheet's decisions as plain
// functions over plain values, so that tables test them without widgets.

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

#include "chat/ai_records.h"
#include "chat/chat_records.h"
#include "chat/files/attachment_texts.h"
#include "i18n/tr.h"

namespace vq::chat {

// ---- mentions

// One name the "@" picker offers: a person or a bot of the room.
struct MentionCandidate {
    bool isBot = false;
    QString label;
    QString key;       // "p:<e-mail>" or "b:<vid>"
    QString relation;  // person: "me" or ""; bot: "mine" or "relay"
    bool operator==(const MentionCandidate&) const = default;
};

// The "@" word that touches the caret: where its "@" stands and the lower-cased text
// between it and the caret. None when the caret is not in such a word, or the "@"
// follows a letter.
struct MentionAnchor {
    int at = -1;
    QString query;
    bool operator==(const MentionAnchor&) const = default;
};
std::optional<MentionAnchor> mentionAnchorAt(const QString& text, int caret);
inline constexpr int kMentionMax = 8;
// The first eight targets whose label starts with the query (any case), in order.
QList<MentionCandidate> mentionCandidates(const QList<MentionCandidate>& targets,
                                          const QString& query);
// Text and caret once the "@" word from `anchor` to `caret` became "@label ".
struct TextEdit {
    QString text;
    int caret = 0;
};
TextEdit applyMention(const QString& text, int anchor, int caret, const QString& label);
// The picker row's tag: "나"/"me", "내 AI"/"my AI", "내 AI가 대신 질의"/"my AI relays".
QString mentionTag(const QString& relation);

// ---- pasting

// The image type of pasted bytes by their first bytes ("png" when none matches).
QString sniffImageExt(const QByteArray& bytes);
bool looksLikeImage(const QString& name);
// The name after the last "/" (or backslash).
QString fileNameOf(const QString& path);

// ---- keys and sending

enum class ComposerKey {
    pass,         // the field handles it (plain Enter submits)
    pickerNext,   // Down
    pickerPrev,   // Up
    pickerPick,   // Enter, numpad Enter or Tab
    pickerClose,  // Escape
    stopAi,       // Escape while an answer runs
    pasteToo,     // Ctrl/Cmd+V: non-text paste as well, the field pastes text
    lineBreak,    // Shift+Enter
};
ComposerKey composerKey(int key, Qt::KeyboardModifiers mods, bool pickerOpen, bool canStop);

struct SendInputs {
    QString text;  // as typed
    int attachments = 0;
    int quotes = 0;
    bool hasThread = false;
    bool busy = false;
    bool queryPending = false;
    bool isRoom = false;
    bool aiEffectiveOn = false;
};
struct SendPlan {
    bool send = false;
    bool stopFirst = false;
};
SendPlan planSend(const SendInputs& in);

// Whether the AI answers what is sent in a room: quotes always go to it.
inline bool aiEffectiveOn(int quotes, bool aiAssist) {
    return quotes > 0 || aiAssist;
}

// ---- drafts

struct ComposerDraft {
    QStringList paths;
    QString text;
    bool operator==(const ComposerDraft&) const = default;
    // An empty text with no file is no draft: its entry goes.
    bool empty() const { return text.isEmpty() && paths.isEmpty(); }
};

// ---- find

QStringList findTermsOf(const QString& text);
bool findMatches(const app::ChatMessage& m, const QStringList& terms);
QList<int> computeHits(const QList<app::ChatMessage>& messages, const QStringList& terms);
// (current + delta) wrapped both ways; -1 without hits.
int stepHit(int current, int delta, int count);
// After new hits: the message that was current stays current, else the newest hit.
int keepCurrentHit(const QList<int>& oldHits, int oldCurrent, const QList<int>& newHits);
// "" without terms, "None"/"없음" without hits, else "2/3".
QString findCounter(bool hasTerms, int current, int count);

// ---- meeting recording

// "59:59", "1:02:03".
QString recordingClock(qint64 seconds);
// The twelve bars' heights for a level of 0..1 (0 while paused).
std::array<double, 12> levelBars(double level);
// The texts sent with a recording.
QString meetingPartText(int part);
QString meetingFinalText(int parts, qint64 seconds);
// The recogniser's locale for the interface language.
QString speechLocale(AppLang lang);
bool transientSpeechError(const QString& message, bool permanent);

// ---- the model sheet

struct ModelRoom {
    app::AiEngineKind engine = app::AiEngineKind::claude;
    QString pinned = QStringLiteral("auto");  // the thread's modelPinned
    QString last;                             // the thread's modelLast
};
enum class TierStatus { none, nextTurn, rerunNow, answeringNow };
struct ModelRow {
    QString tier;  // a choice id or "auto"
    QString label;
    QString hint;
    TierStatus status = TierStatus::none;
    bool selected = false;
};
struct ModelSheet {
    QString header;
    QList<ModelRow> rows;  // strongest first, then "auto"
    QString footer;
};
QString defaultTier(app::AiEngineKind engine);
QString currentTier(const ModelRoom& room);
ModelSheet modelSheet(const ModelRoom& room, bool running);
QString modelHint(app::AiEngineKind engine, const QString& tier);
QString tierLabel(const QString& tier);
// The ink of a tier in the palette (the strongest notice, the next success, else accent).
QColor tierInkColor(const QList<app::ModelChoice>& choices, const QString& id);
QString modelTierStatusText(TierStatus s);

// What choosing a row does.
struct ModelChoiceStep {
    enum class Kind { nothing, switchNow, setModel } kind = Kind::nothing;
    QString source;  // "typing-icon" or "composer"
    QString snack;
};
ModelChoiceStep chooseModel(const ModelRoom& room, const ModelRow& row, bool running);

// ---- the upload approval dialog

struct UploadAsk {
    QString id;
    QString sender;
    QString room;
    QString fileName;
    qint64 bytes = 0;
    QStringList reasons;  // "size", "quota", "disk", in the gate's order
};
// Sizes as the upload gate writes them.
using app::formatGateBytes;
QString uploadTitle(int pending);
QString uploadDetailLine(const UploadAsk& ask);
// The reasons' short labels joined with " · ".
QString uploadReasonLine(const UploadAsk& ask);

}  // namespace vq::chat
