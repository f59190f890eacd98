#include "ai/turn/prompt_builder.h"
#include "ai/turn/text_util.h"

#include <QRegularExpression>

#include "ai/turn/prompt_texts.h"

namespace vq::app {

using namespace turn_text;

namespace {

using namespace prompt_text;

// Lines written one by one, each ending in "\n".
struct Lines {
    QString text;
    void line(const QString& s = {}) { text += s + u'\n'; }
};

void roomBlock(Lines& pre, const PromptRoom& room, const PromptRequest& r, bool simple) {
    pre.line(u8(kRoomIntro));
    if (!room.folder.isEmpty()) pre.line(u8(kRoomFolderLead) + room.folder + u8(kRoomFolderTail));
    if (room.guestShareName && room.guestHostUla)
        pre.line(u8(kGuestRoomLead) + *room.guestShareName + u8(kGuestRoomMid) + r.dirNames.docs +
                 u8(kGuestRoomDocs) +
                 shareWebUrl(*room.guestHostUla, *room.guestShareName, r.dirNames.docs) +
                 u8(kGuestRoomTail));
    if (r.canonTool && !simple && !room.canonBlock.isEmpty()) pre.line(room.canonBlock);
    pre.line(u8(kPeopleLead) + room.people.join(QStringLiteral(", ")) + u8(kPeopleTail));
    pre.line(u8(kBotsLead) +
             (room.bots.isEmpty() ? u8(kBotsNone) : room.bots.join(QStringLiteral(", "))) +
             u8(kBotsTail));
    pre.line(u8(kMentionRule));
    pre.line(u8(kThreadIdLead) + room.threadId + u8(kThreadIdMid) + room.threadId +
             u8(kThreadIdTail));
    if (r.aiQueryTool) {
        pre.line(u8(kQueryTool));
        pre.line(u8(kQueryProposal));
    }
    if (r.aiOrderTool) {
        pre.line(u8(kOrderTool));
        pre.line(u8(kOrderProposal));
        if (!room.hasParent && !room.subRoomTitles.isEmpty())
            pre.line(u8(kSubRoomsLead) + room.subRoomTitles.join(QStringLiteral(", ")) +
                     u8(kSubRoomsMid) + QStringLiteral("@@ai_order") + u8(kSubRoomsAfterMarker) +
                     u8("지시 종합") + u8(kSubRoomsTail));
    }
    if (!room.onboarded) {
        pre.line();
        pre.line(u8(kOnboardTitle));
        pre.line(u8(kOnboardStep1));
        pre.line(u8(kOnboardStep2) +
                 (room.pinnedParentFolder
                      ? u8(kOnboardPinnedLead) + *room.pinnedParentFolder + u8(kOnboardPinnedTail)
                      : QString()) +
                 QStringLiteral("."));
        if (room.guestStore)
            pre.line(u8(kOnboardStep3Guest));
        else
            pre.line(u8(kOnboardStep3Lead) + u8(kOnboardCurlLead) + QStringLiteral("http://") +
                     QStringLiteral("127.0.0.1") + u8(kOnboardCurlPath) + room.threadId +
                     u8(kOnboardCurlTail) + u8(kOnboardStep3Tail));
        pre.line(u8(kOnboardStep4));
        pre.line();
    }
}

QString senderPart(const ChatMessage& m) {
    return shortDisplayName(m.sender.value_or(QString()));
}

// Every kind of line break a reader may take for one.
const QRegularExpression& lineBreaks() {
    static const QRegularExpression re(
        QStringLiteral("\\r\\n|[\\n\\r\\x{000B}\\x{000C}\\x{0085}\\x{2028}\\x{2029}]"));
    return re;
}

// An assistant message's speaker label, `name` naming whom a query or an order was
// posted for.
QString assistantHead(const ChatMessage& m, const QString& name) {
    const QString kind = m.kind.value_or(QString());
    const QString id = m.queryId.value_or(QStringLiteral("?"));
    const QString bot = m.botLabel.value_or(QStringLiteral("AI"));
    if (kind == u"ai_query")
        return u8(kAiQueryLead) + name + QStringLiteral(", query id ") + id + u']';
    if (kind == u"ai_reply")
        return QStringLiteral("Assistant [") + bot + u8(kAiReplyMid) + id + u']';
    if (kind == u"ai_order")
        return u8(kAiOrderLead) + name + QStringLiteral(" to ") +
               (m.targets.isEmpty() ? QStringLiteral("all bots")
                                    : m.targets.join(QStringLiteral(", "))) +
               QStringLiteral(", order id ") + id + u']';
    if (kind == u"ai_order_reply")
        return QStringLiteral("Assistant [") + bot + u8(" — ") +
               (m.partial ? QStringLiteral("progress") : QStringLiteral("result")) +
               u8(kAiOrderReplyMid) + id + u']';
    return QStringLiteral("Assistant");
}

// Another account's message: one header line, then all the message brought (its quotes,
// its text, the paths it attached and their links) as one quoted block. A message with
// nothing in it writes nothing.
void otherAccountLines(Lines& out, const ChatMessage& m, const PromptRequest& r, bool& guideGiven) {
    const QString email = m.sender.value_or(QString());
    QStringList body;
    bool recording = false;
    if (m.role == ChatRole::user) {
        for (const ChatQuote& q : m.quotes)
            body << u8(kOtherQuoteLead) + q.speaker + QStringLiteral("] ") + q.text;
        if (!m.text.isEmpty()) body << m.text;
        if (!m.attachments.isEmpty()) {
            body << u8(kAttachedLead);
            for (const QString& a : m.attachments) {
                body << QStringLiteral("  ") + a;
                recording = recording || isMeetingRecording(a);
            }
            if (recording && r.meetingLinks) {
                const QString links = r.meetingLinks(m.attachments);
                if (!links.isEmpty()) body << links;
            }
        }
    } else if (!m.text.isEmpty()) {
        body << m.text;
    }
    if (body.isEmpty()) return;
    const QString head = m.role == ChatRole::user ? QStringLiteral("User")
                                                  : assistantHead(m, oneLine(email.trimmed()));
    out.line(otherAccountHeader(head, email));
    out.line(fencedText(body.join(u'\n')));
    // The guide is this app's own text, not the message's.
    if (recording && !guideGiven && r.meetingGuide) {
        out.line(r.meetingGuide());
        guideGiven = true;
    }
}

void messageLines(Lines& out, const ChatMessage& m, const std::optional<QString>& fold,
                  const PromptRequest& r, bool& guideGiven) {
    if (m.role == ChatRole::system) return;
    if (fold) {
        out.line((m.role == ChatRole::user ? u8(kFoldedUser) : u8(kFoldedAssistant)) + *fold);
        return;
    }
    if (fromAnotherAccount(m, r.ownEmail)) {
        otherAccountLines(out, m, r, guideGiven);
        return;
    }
    if (m.role == ChatRole::user) {
        const QString who = m.sender ? QStringLiteral(" (") + senderPart(m) + u')' : QString();
        if (!m.quotes.isEmpty()) {
            out.line(QStringLiteral("User") + who + u8(kQuotedLead));
            for (const ChatQuote& q : m.quotes) {
                QString quoted = q.text;
                quoted.replace(u'\n', QStringLiteral("\n  "));
                out.line(QStringLiteral("  [") + q.speaker + QStringLiteral("] ") + quoted);
            }
        }
        if (!m.text.isEmpty())
            out.line(QStringLiteral("User") + who + QStringLiteral(": ") + m.text);
        else if (!m.quotes.isEmpty())
            out.line(QStringLiteral("User") + who + u8(kQuotedNoText));
        if (!m.attachments.isEmpty()) {
            out.line(u8(kAttachedLead));
            bool recording = false;
            for (const QString& a : m.attachments) {
                out.line(QStringLiteral("  ") + a);
                recording = recording || isMeetingRecording(a);
            }
            if (recording) {
                if (!guideGiven && r.meetingGuide) {
                    out.line(r.meetingGuide());
                    guideGiven = true;
                }
                if (r.meetingLinks) {
                    const QString links = r.meetingLinks(m.attachments);
                    if (!links.isEmpty()) out.line(links);
                }
            }
        }
        return;
    }
    out.line(assistantHead(m, senderPart(m)) + QStringLiteral(": ") + m.text);
}

}  // namespace

QString oneLine(QString s) {
    return s.replace(lineBreaks(), QStringLiteral(" "));
}

bool fromAnotherAccount(const ChatMessage& m, const QString& ownEmail) {
    const QString sender = m.sender.value_or(QString()).trimmed();
    if (sender.isEmpty()) return false;
    const QString own = ownEmail.trimmed();
    return own.isEmpty() || sender.compare(own, Qt::CaseInsensitive) != 0;
}

QString personName(const QString& email, const QString& ownEmail) {
    const QString own = ownEmail.trimmed();
    const QString who = email.trimmed();
    if (!own.isEmpty() && who.compare(own, Qt::CaseInsensitive) == 0) return shortDisplayName(who);
    return oneLine(who);
}

QString fencedText(const QString& text) {
    QStringList lines = text.split(lineBreaks());
    for (QString& line : lines) line = line.isEmpty() ? QStringLiteral(">") : u8("> ") + line;
    return lines.join(u'\n');
}

QString otherAccountHeader(const QString& head, const QString& email) {
    return oneLine(head) + QStringLiteral(" (") + oneLine(email.trimmed()) + u8(kOtherAccountTail);
}

BuiltPrompt assemblePrompt(const ChatThread& thread, const PromptRequest& r) {
    const bool simple = r.judgment && r.judgment->simple;
    const qint64 count = thread.messages.size();
    const bool resumed = r.since && *r.since > 0 && *r.since <= count;

    const auto [stable, vol] = splitVolatile(r.harness);
    Lines pre;
    pre.line(rightTrimmed(stable));
    pre.line();
    if (r.room) roomBlock(pre, *r.room, r, simple);

    const bool omit = resumed && r.priorPreamble && (*r.priorPreamble == pre.text || simple);
    BuiltPrompt out;
    out.preamble = omit ? *r.priorPreamble : pre.text;

    QString prompt;
    if (!omit) prompt += pre.text;
    if (!vol.trimmed().isEmpty()) prompt += rightTrimmed(vol) + QStringLiteral("\n\n");

    // The messages and their folded forms (the newest never folds).
    const qsizetype from = resumed ? *r.since : 0;
    QList<const ChatMessage*> msgs;
    for (qsizetype i = from; i < count; ++i) msgs << &thread.messages[i];
    QList<std::optional<QString>> folds;
    // Only this account's messages fold: another account's text that looks like an
    // automatic message or a job report is still its text.
    for (qsizetype i = 0; i < msgs.size(); ++i)
        folds << (i + 1 < msgs.size() && !fromAnotherAccount(*msgs[i], r.ownEmail)
                      ? foldText(*msgs[i])
                      : std::nullopt);

    qsizetype first = 0, omitted = 0;
    if (!resumed) {
        const int limit = thread.isRoom ? kRoomMessageLimit : kChatMessageLimit;
        const qint64 charLimit = thread.isRoom ? kRoomCharLimit : kChatCharLimit;
        qint64 chars = 0;
        qsizetype kept = 0;
        for (qsizetype i = msgs.size() - 1; i >= 0; --i) {
            const qint64 len = folds[i] ? folds[i]->size() : msgs[i]->text.size();
            if (kept > 0 && (kept >= limit || chars + len > charLimit)) break;
            chars += len;
            ++kept;
        }
        first = msgs.size() - kept;
        omitted = first;
    }

    Lines conv;
    if (resumed) {
        conv.line(u8(kResumedHeader));
    } else if (thread.isRoom) {
        conv.line(QStringLiteral("Recent conversation") +
                  (omitted > 0 ? QStringLiteral(" (the earliest ") + QString::number(omitted) +
                                     u8(kRoomOmittedTail)
                               : QString()) +
                  u8(kRoomHeaderTail));
    } else {
        conv.line(QStringLiteral("Conversation so far") +
                  (omitted > 0 ? QStringLiteral(" (the earliest ") + QString::number(omitted) +
                                     u8(kChatOmittedTail)
                               : QString()) +
                  QStringLiteral(":"));
    }
    conv.line();
    bool guideGiven = false;
    for (qsizetype i = first; i < msgs.size(); ++i)
        messageLines(conv, *msgs[i], folds[i], r, guideGiven);

    conv.line();
    const ChatMessage* lastUser = nullptr;
    for (qsizetype i = count - 1; i >= 0; --i) {
        if (thread.messages[i].role == ChatRole::user) {
            lastUser = &thread.messages[i];
            break;
        }
    }
    if (r.reclassRerun)
        conv.line(u8(kClosingReclass));
    else if (simple)
        conv.line(u8(kClosingSimpleLead) + r.judgment->display() + u8(kClosingSimpleMid) +
                  QStringLiteral("@@reclass:") + u8(kClosingSimpleTail));
    else if (lastUser && !lastUser->quotes.isEmpty())
        conv.line(u8(kClosingQuotes));
    else
        conv.line(u8(kClosingPlain));

    out.text = prompt + conv.text;
    return out;
}

}  // namespace vq::app
