#include "ui/chat/composer/composer_rules.h"

#include <QRegularExpression>
#include <QtMath>

#include <algorithm>
#include <cmath>

#include "i18n/composer_texts.h"
#include "ui/chat/chat_rules.h"
#include "ui/chat/chat_text.h"
#include "ui/vq_theme.h"

namespace vq::chat {

namespace ct = vq::composer_texts;

// ---- mentions

std::optional<MentionAnchor> mentionAnchorAt(const QString& text, int caret) {
    caret = std::clamp(caret, 0, static_cast<int>(text.size()));
    for (int i = caret - 1; i >= 0; --i) {
        const QChar c = text.at(i);
        if (c.isSpace()) return std::nullopt;
        if (c != u'@') continue;
        if (i > 0 && !text.at(i - 1).isSpace()) return std::nullopt;
        return MentionAnchor{i, text.mid(i + 1, caret - i - 1).toLower()};
    }
    return std::nullopt;
}

QList<MentionCandidate> mentionCandidates(const QList<MentionCandidate>& targets,
                                          const QString& query) {
    QList<MentionCandidate> out;
    for (const MentionCandidate& t : targets) {
        if (out.size() >= kMentionMax) break;
        if (query.isEmpty() || t.label.toLower().startsWith(query)) out.append(t);
    }
    return out;
}

TextEdit applyMention(const QString& text, int anchor, int caret, const QString& label) {
    anchor = std::clamp(anchor, 0, static_cast<int>(text.size()));
    caret = std::clamp(caret, anchor, static_cast<int>(text.size()));
    const QString insert = u'@' + label + u' ';
    return {text.left(anchor) + insert + text.mid(caret), anchor + static_cast<int>(insert.size())};
}

QString mentionTag(const QString& relation) {
    if (relation.isEmpty()) return {};
    if (relation == QStringLiteral("me")) return vq::tr(ct::kTagMe);
    if (relation == QStringLiteral("mine")) return vq::tr(ct::kTagMine);
    return vq::tr(ct::kTagRelay);
}

// ---- pasting

namespace {
bool startsWith(const QByteArray& b, std::initializer_list<unsigned char> sig, int from = 0) {
    int i = from;
    for (unsigned char c : sig) {
        if (i >= b.size() || static_cast<unsigned char>(b.at(i)) != c) return false;
        ++i;
    }
    return true;
}
}  // namespace

QString sniffImageExt(const QByteArray& b) {
    if (startsWith(b, {0x42, 0x4D})) return QStringLiteral("bmp");
    if (startsWith(b, {0x89, 0x50, 0x4E, 0x47})) return QStringLiteral("png");
    if (startsWith(b, {0xFF, 0xD8, 0xFF})) return QStringLiteral("jpg");
    if (startsWith(b, {0x47, 0x49, 0x46, 0x38})) return QStringLiteral("gif");
    if (startsWith(b, {0x52, 0x49, 0x46, 0x46}) && startsWith(b, {0x57, 0x45, 0x42, 0x50}, 8))
        return QStringLiteral("webp");
    return QStringLiteral("png");
}

bool looksLikeImage(const QString& name) {
    const QString n = name.toLower();
    for (const char* ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"})
        if (n.endsWith(QLatin1String(ext))) return true;
    return false;
}

QString fileNameOf(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

// ---- keys and sending

ComposerKey composerKey(int key, Qt::KeyboardModifiers mods, bool pickerOpen, bool canStop) {
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    const bool shift = mods & Qt::ShiftModifier;
    if (pickerOpen) {
        if (key == Qt::Key_Down) return ComposerKey::pickerNext;
        if (key == Qt::Key_Up) return ComposerKey::pickerPrev;
        if ((enter || key == Qt::Key_Tab) && !shift) return ComposerKey::pickerPick;
        if (key == Qt::Key_Escape) return ComposerKey::pickerClose;
    }
    if (key == Qt::Key_Escape && canStop) return ComposerKey::stopAi;
    if (key == Qt::Key_V && (mods & (Qt::ControlModifier | Qt::MetaModifier)))
        return ComposerKey::pasteToo;
    if (enter && shift) return ComposerKey::lineBreak;
    return ComposerKey::pass;
}

SendPlan planSend(const SendInputs& in) {
    SendPlan plan;
    if (in.text.trimmed().isEmpty() && in.attachments == 0 && in.quotes == 0) return plan;
    plan.send = true;
    plan.stopFirst =
        in.hasThread && (in.busy || in.queryPending) && (!in.isRoom || in.aiEffectiveOn);
    return plan;
}

// ---- find

QStringList findTermsOf(const QString& text) {
    return text.toLower().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

bool findMatches(const app::ChatMessage& m, const QStringList& terms) {
    if (terms.isEmpty() || m.role == app::ChatRole::system) return false;
    QString hay = cleanText(m.text).toLower();
    for (const QString& a : m.attachments) hay += u' ' + fileNameOf(a).toLower();
    hay = hay.trimmed();
    if (hay.isEmpty()) return false;
    return std::all_of(terms.begin(), terms.end(),
                       [&](const QString& t) { return hay.contains(t); });
}

QList<int> computeHits(const QList<app::ChatMessage>& messages, const QStringList& terms) {
    QList<int> hits;
    for (qsizetype k = 0; k < messages.size(); ++k)
        if (findMatches(messages[k], terms)) hits.append(static_cast<int>(k));
    return hits;
}

int stepHit(int current, int delta, int count) {
    if (count <= 0) return -1;
    return ((current + delta) % count + count) % count;
}

int keepCurrentHit(const QList<int>& oldHits, int oldCurrent, const QList<int>& newHits) {
    if (oldCurrent >= 0 && oldCurrent < oldHits.size()) {
        const qsizetype at = newHits.indexOf(oldHits[oldCurrent]);
        if (at >= 0) return static_cast<int>(at);
    }
    return static_cast<int>(newHits.size()) - 1;
}

QString findCounter(bool hasTerms, int current, int count) {
    if (!hasTerms) return {};
    if (count == 0) return vq::tr(ct::kFindNone);
    return QStringLiteral("%1/%2").arg(current + 1).arg(count);
}

// ---- meeting recording

QString recordingClock(qint64 seconds) {
    seconds = std::max<qint64>(0, seconds);
    const qint64 h = seconds / 3600;
    const qint64 m = (seconds / 60) % 60;
    const qint64 s = seconds % 60;
    const QString ms =
        QStringLiteral("%1:%2").arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
    return h > 0 ? QString::number(h) + u':' + ms : ms;
}

std::array<double, 12> levelBars(double level) {
    std::array<double, 12> out{};
    for (int i = 0; i < 12; ++i)
        out[static_cast<size_t>(i)] = std::clamp(
            4 + level * 14 * (0.35 + 0.65 * std::abs(std::sin((i + 1) * 1.1))), 3.0, 18.0);
    return out;
}

namespace {
QString pad2(int n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}
}  // namespace

QString meetingPartText(int part) {
    return vq::tr(ct::kMeetingPart).arg(pad2(part));
}

QString meetingFinalText(int parts, qint64 seconds) {
    if (parts > 1) return vq::tr(ct::kMeetingFinal).arg(pad2(parts), recordingClock(seconds));
    return vq::tr(ct::kMeetingOne).arg(recordingClock(seconds));
}

QString speechLocale(AppLang lang) {
    switch (lang) {
        case AppLang::ko:
            return QStringLiteral("ko_KR");
        case AppLang::zhHans:
            return QStringLiteral("zh_CN");
        case AppLang::zhHant:
            return QStringLiteral("zh_TW");
        case AppLang::ja:
            return QStringLiteral("ja_JP");
        case AppLang::en:
            break;
    }
    return QStringLiteral("en_US");
}

bool transientSpeechError(const QString& message, bool permanent) {
    return !permanent || message == QStringLiteral("error_speech_timeout") ||
           message == QStringLiteral("error_no_match");
}

// ---- the model sheet

QString defaultTier(app::AiEngineKind engine) {
    switch (engine) {
        case app::AiEngineKind::claude:
            return QStringLiteral("sonnet");
        case app::AiEngineKind::codex:
            return QStringLiteral("medium");
        case app::AiEngineKind::antigravity:
            return QStringLiteral("gemini-3.8-flash-medium");
        default:
            break;
    }
    const auto& c = app::modelChoicesOf(engine);
    return c.isEmpty() ? QString() : c.first().id;
}

namespace {
bool isChoice(const QList<app::ModelChoice>& choices, const QString& id) {
    return std::any_of(choices.begin(), choices.end(),
                       [&](const app::ModelChoice& c) { return c.id == id; });
}
QString pinnedOf(const ModelRoom& room) {
    return room.pinned.isEmpty() ? QStringLiteral("auto") : room.pinned;
}
}  // namespace

QString currentTier(const ModelRoom& room) {
    const auto& choices = app::modelChoicesOf(room.engine);
    const QString pinned = pinnedOf(room);
    if (pinned != QStringLiteral("auto")) return pinned;
    if (isChoice(choices, room.last)) return room.last;
    const QString d = defaultTier(room.engine);
    if (isChoice(choices, d)) return d;
    return choices.isEmpty() ? QString() : choices.first().id;
}

QString tierLabel(const QString& tier) {
    if (tier == QStringLiteral("auto")) return vq::tr(ct::kAuto);
    for (const auto* list :
         {&app::claudeModelChoices(), &app::codexModelChoices(), &app::antigravityModelChoices()})
        for (const auto& c : *list)
            if (c.id == tier) return c.label;
    return tier;
}

QString modelHint(app::AiEngineKind engine, const QString& tier) {
    if (tier == QStringLiteral("auto")) {
        if (engine == app::AiEngineKind::claude) return vq::tr(ct::kHintAutoClaude);
        if (engine == app::AiEngineKind::codex) return vq::tr(ct::kHintAutoCodex);
        return vq::tr(ct::kHintAutoOther);
    }
    if (engine == app::AiEngineKind::claude) {
        if (tier == QStringLiteral("fable")) return vq::tr(ct::kHintFable);
        if (tier == QStringLiteral("opus")) return vq::tr(ct::kHintOpus);
        if (tier == QStringLiteral("sonnet")) return vq::tr(ct::kHintSonnet);
        return vq::tr(ct::kHintHaiku);
    }
    if (engine == app::AiEngineKind::codex) return vq::tr(ct::kHintCodexTier).arg(tier);
    return tier;
}

ModelSheet modelSheet(const ModelRoom& room, bool running) {
    ModelSheet sheet;
    const auto& choices = app::modelChoicesOf(room.engine);
    if (choices.isEmpty()) return sheet;
    QStringList tiers;
    for (auto it = choices.rbegin(); it != choices.rend(); ++it) tiers << it->id;
    tiers << QStringLiteral("auto");
    const QString pinned = pinnedOf(room);
    const QString current = currentTier(room);
    const qsizetype currentAt = tiers.indexOf(current);
    sheet.header =
        running ? vq::tr(ct::kAnsweringNowRoom).arg(tierLabel(pinned)) : vq::tr(ct::kNextTurnModel);
    for (qsizetype i = 0; i < tiers.size(); ++i) {
        ModelRow row;
        row.tier = tiers[i];
        row.label = tierLabel(row.tier);
        row.hint = modelHint(room.engine, row.tier);
        row.selected = row.tier == current;
        if (running) {
            if (row.tier == QStringLiteral("auto"))
                row.status = TierStatus::nextTurn;
            else if (row.tier == current)
                row.status = pinned != QStringLiteral("auto") ? TierStatus::answeringNow
                                                              : TierStatus::rerunNow;
            else if (currentAt < 0 || i < currentAt)
                row.status = TierStatus::rerunNow;
            else
                row.status = TierStatus::nextTurn;
        }
        sheet.rows.append(row);
    }
    sheet.footer = vq::tr(ct::kModelFooter);
    return sheet;
}

QColor tierInkColor(const QList<app::ModelChoice>& choices, const QString& id) {
    switch (modelTierInk(choices, id)) {
        case TierInk::notice:
            return VqColors::noticeInk();
        case TierInk::success:
            return VqColors::successInk();
        case TierInk::accent:
            break;
    }
    return VqColors::accentInk();
}

QString modelTierStatusText(TierStatus s) {
    switch (s) {
        case TierStatus::nextTurn:
            return vq::tr(ct::kStatusNextTurn);
        case TierStatus::rerunNow:
            return vq::tr(ct::kStatusRerun);
        case TierStatus::answeringNow:
            return vq::tr(ct::kStatusAnswering);
        case TierStatus::none:
            break;
    }
    return {};
}

ModelChoiceStep chooseModel(const ModelRoom& room, const ModelRow& row, bool running) {
    ModelChoiceStep step;
    const bool isAuto = row.tier == QStringLiteral("auto");
    const QString label = tierLabel(row.tier);
    if (running && !isAuto && row.status == TierStatus::rerunNow) {
        step.kind = ModelChoiceStep::Kind::switchNow;
        step.source = QStringLiteral("typing-icon");
        step.snack = vq::tr(ct::kSwitchNowSnack).arg(label);
        return step;
    }
    if (row.tier == pinnedOf(room)) return step;
    step.kind = ModelChoiceStep::Kind::setModel;
    step.source = running ? QStringLiteral("typing-icon") : QStringLiteral("composer");
    step.snack = running && !isAuto ? vq::tr(ct::kNextTurnKeepSnack).arg(label)
                                    : vq::tr(ct::kFromNextTurn).arg(label);
    return step;
}

// ---- the upload approval dialog

QString uploadTitle(int pending) {
    return vq::tr(ct::kUploadTitle).arg(pending);
}

QString uploadDetailLine(const UploadAsk& ask) {
    QString line = formatGateBytes(ask.bytes);
    if (!ask.sender.isEmpty()) line += QStringLiteral(" · ") + ask.sender;
    if (!ask.room.isEmpty()) line += QStringLiteral(" · ") + ask.room;
    return line;
}

QString uploadReasonLine(const UploadAsk& ask) {
    QStringList labels;
    for (const QString& r : ask.reasons) {
        if (r == QStringLiteral("size"))
            labels << vq::tr(ct::kReasonSize);
        else if (r == QStringLiteral("quota"))
            labels << vq::tr(ct::kReasonQuota);
        else if (r == QStringLiteral("disk"))
            labels << vq::tr(ct::kReasonDisk);
    }
    return labels.join(QStringLiteral(" · "));
}

}  // namespace vq::chat
