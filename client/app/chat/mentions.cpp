#include "chat/mentions.h"

#include <QHash>

#include <algorithm>
#include <functional>

namespace vq::app::rooms {

namespace {

bool isBoundary(QChar c) {
    static const QString set = QStringLiteral(",.!?;:)]}\"'");
    return set.contains(c);
}

// Walks `text` for mentions of `targets`; `hit` gets each one (target, "@" position,
// end of the label).
void scan(const QString& text, const QList<MentionTarget>& targets,
          const std::function<void(const MentionTarget&, qsizetype, qsizetype)>& hit) {
    if (text.isEmpty() || targets.isEmpty()) return;
    QList<MentionTarget> byLength = targets;
    std::stable_sort(byLength.begin(), byLength.end(),
                     [](const auto& a, const auto& b) { return a.label.size() > b.label.size(); });
    qsizetype i = 0;
    while (i < text.size()) {
        if (text.at(i) != u'@') {
            ++i;
            continue;
        }
        if (i > 0 && !text.at(i - 1).isSpace() && !isBoundary(text.at(i - 1))) {
            ++i;
            continue;
        }
        const MentionTarget* matched = nullptr;
        for (const auto& t : byLength) {
            if (t.label.isEmpty() || i + 1 + t.label.size() > text.size()) continue;
            if (QStringView(text).mid(i + 1, t.label.size()) == t.label) {
                matched = &t;
                break;
            }
        }
        if (!matched) {
            ++i;
            continue;
        }
        const qsizetype end = i + 1 + matched->label.size();
        if (end == text.size() || text.at(end).isSpace() || isBoundary(text.at(end))) {
            hit(*matched, i, end);
            i = end;
        } else {
            ++i;
        }
    }
}

int digits(int k) {
    return static_cast<int>(QString::number(k).size());
}

}  // namespace

int displayWidth(char32_t cp) {
    static constexpr std::pair<char32_t, char32_t> wide[] = {
        {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
        {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
        {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
    };
    for (const auto& [lo, hi] : wide)
        if (cp >= lo && cp <= hi) return 2;
    return 1;
}

QString localPart(const QString& text) {
    const qsizetype at = text.indexOf(u'@');
    const QString candidate = at > 0 ? text.left(at).trimmed() : text.trimmed();
    return candidate.isEmpty() ? text.trimmed() : candidate;
}

QString truncateToWidth(const QString& text, int width, bool ellipsis) {
    int total = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const bool pair =
            text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        const char32_t cp = pair ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1))
                                 : char32_t(text.at(i).unicode());
        total += displayWidth(cp);
        if (total > width) return ellipsis ? text.left(i) + QStringLiteral("…") : text.left(i);
        i += pair ? 2 : 1;
    }
    return text;
}

QString shortDisplayName(const QString& text) {
    return truncateToWidth(localPart(text), 6);
}

QStringList roomDisplayNames(const QStringList& emails) {
    QStringList shorts;
    QHash<QString, int> counts;
    for (const auto& e : emails) {
        shorts.append(shortDisplayName(e));
        ++counts[shorts.back()];
    }
    QHash<QString, int> seen;
    QStringList out;
    for (qsizetype i = 0; i < emails.size(); ++i) {
        const QString& s = shorts.at(i);
        if (counts.value(s) <= 1) {
            out.append(s);
            continue;
        }
        const int k = ++seen[s];
        if (k == 1) {
            out.append(s);
            continue;
        }
        const int width = std::clamp(6 - digits(k), 1, 6);
        out.append(truncateToWidth(localPart(emails.at(i)), width, false) + QString::number(k));
    }
    return out;
}

QString botDisplayName(const QString& ownerEmail, const QString& botName) {
    return shortDisplayName(ownerEmail) + u'(' + botName + u')';
}

QString aiSourceBadge(const QString& source, const QString& label) {
    if (source == u"mine") {
        const QString l = label.trimmed();
        return l.isEmpty() ? QStringLiteral("AI") : l + QStringLiteral(" AI");
    }
    if (source == u"ext") return QStringLiteral("외부");
    if (source == u"context") return QStringLiteral("컨텍스트");
    return QStringLiteral("빌림");
}

QString roomBotBadge(const QString& source, const QString& device, const QString& otherOwner) {
    const QString badge = aiSourceBadge(source, device);
    const QString owner = otherOwner.trimmed();
    return owner.isEmpty() ? badge : shortDisplayName(owner) + QStringLiteral(" · ") + badge;
}

std::optional<QString> displayBotBadge(const std::optional<QString>& badge,
                                       const std::optional<QString>& author) {
    if (!badge) return std::nullopt;
    if (!badge->startsWith(QStringLiteral("내 AI"))) return badge;
    const QString a = author.value_or(QString());
    const qsizetype open = a.indexOf(u'(');
    const qsizetype close = a.lastIndexOf(u')');
    const QString label = open >= 0 && close > open ? a.mid(open + 1, close - open - 1) : QString();
    return aiSourceBadge(QStringLiteral("mine"), label) + badge->mid(4);
}

QList<MentionTarget> roomMentionTargets(const ChatThread& thread,
                                        const std::optional<QString>& myEmail,
                                        std::optional<qint64> myVid) {
    QList<MentionTarget> out;
    if (!thread.isRoom) return out;
    const QStringList labels = roomDisplayNames(thread.members);
    for (qsizetype i = 0; i < thread.members.size(); ++i) {
        const QString& m = thread.members.at(i);
        const bool me = myEmail && m.compare(*myEmail, Qt::CaseInsensitive) == 0;
        out.append(
            {false, labels.at(i), QStringLiteral("p:") + m, me ? QStringLiteral("me") : QString()});
    }
    for (const auto& bot : thread.bots) {
        const QString device = bot.device.trimmed();
        const QString label =
            device.isEmpty() ? QStringLiteral("device-") + QString::number(bot.vid) : device;
        const bool mine =
            (myVid && bot.vid == *myVid) || (myEmail && !bot.owner.isEmpty() &&
                                             bot.owner.compare(*myEmail, Qt::CaseInsensitive) == 0);
        out.append({true, label, QStringLiteral("b:") + QString::number(bot.vid),
                    mine ? QStringLiteral("mine") : QStringLiteral("relay")});
    }
    return out;
}

QList<MentionTarget> scanMentions(const QString& text, const QList<MentionTarget>& targets) {
    QList<MentionTarget> found;
    scan(text, targets, [&](const MentionTarget& t, qsizetype, qsizetype) {
        for (const auto& f : found)
            if (f.key == t.key) return;
        found.append(t);
    });
    return found;
}

bool mentionsAnyBot(const QString& text, const QList<MentionTarget>& targets) {
    const auto found = scanMentions(text, targets);
    return std::any_of(found.begin(), found.end(), [](const auto& t) { return t.isBot; });
}

QList<MentionRange> mentionRanges(const QString& text, const QList<MentionTarget>& roster,
                                  const QString& meLabel) {
    QList<MentionRange> out;
    scan(text, roster, [&](const MentionTarget& t, qsizetype start, qsizetype end) {
        out.append({start, end, !t.isBot && t.label == meLabel});
    });
    return out;
}

void MentionPaint::setRoom(const ChatThread* thread, const std::optional<QString>& myEmail,
                           std::optional<qint64> myVid) {
    if (!thread || !thread->isRoom) {
        roster_.clear();
        meLabel_.clear();
        return;
    }
    roster_ = roomMentionTargets(*thread, myEmail, myVid);
    meLabel_ = myEmail ? shortDisplayName(*myEmail) : QString();
}

QList<MentionRange> MentionPaint::ranges(const QString& text) const {
    return mentionRanges(text, roster_, meLabel_);
}

bool unreadMentionsMe(const ChatThread& thread, const std::optional<QString>& myEmail) {
    if (!thread.isRoom || !myEmail || myEmail->isEmpty()) return false;
    const qint64 unread = thread.unreadCount();
    if (unread <= 0) return false;
    const QString label = shortDisplayName(*myEmail);
    if (label.isEmpty()) return false;
    QList<const ChatMessage*> visible;
    for (const auto& m : thread.messages)
        if (m.role != ChatRole::system) visible.append(&m);
    const QList<MentionTarget> me = {{false, label, QStringLiteral("p:") + *myEmail, {}}};
    // The unread ones are the last of the messages the host knows. A member device holds
    // the messages of a room up to when it last had it open: of the unread ones only those
    // it holds can tell, and older ones it holds were read.
    const qsizetype from = std::max<qsizetype>(0, thread.knownCount() - unread);
    for (qsizetype i = from; i < visible.size(); ++i)
        if (!scanMentions(visible.at(i)->text, me).isEmpty()) return true;
    return false;
}

}  // namespace vq::app::rooms
