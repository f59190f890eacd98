#pragma once
// Who a message names: short display names from e-mails, bot labels, the "@" targets of
// a room and the scanner that finds them, the highlight ranges the chat screen paints,
// and whether a room holds unread mentions of the signed-in user. Pure functions.
//
// Widths count code points: 2 for East Asian wide forms (Hangul, kana, CJK), 1 for the
// rest. Scanning takes the longest label that matches at an "@"; when that label runs
// on into a letter, the "@" names nobody (shorter labels are not tried).
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "chat/chat_records.h"

namespace vq::app::rooms {

struct MentionTarget {
    bool isBot = false;
    QString label;     // what follows "@"
    QString key;       // "p:" + e-mail, or "b:" + vid
    QString relation;  // person: "me" or ""; bot: "mine" or "relay"
    friend bool operator==(const MentionTarget&, const MentionTarget&) = default;
};

int displayWidth(char32_t cp);
QString localPart(const QString& text);
QString truncateToWidth(const QString& text, int width, bool ellipsis = true);
QString shortDisplayName(const QString& text);
QStringList roomDisplayNames(const QStringList& emails);
QString botDisplayName(const QString& ownerEmail, const QString& botName);
QString aiSourceBadge(const QString& source, const QString& label);
// The badge of a room bot's answer: aiSourceBadge of its source and device name; for a
// device of another account than the room host's (`otherOwner`, its owner's e-mail) its
// owner's short name in front, "kim · studio AI", never to be taken for the host's own
// device of the same name.
QString roomBotBadge(const QString& source, const QString& device, const QString& otherOwner);
std::optional<QString> displayBotBadge(const std::optional<QString>& badge,
                                       const std::optional<QString>& author);

QList<MentionTarget> roomMentionTargets(const ChatThread& thread,
                                        const std::optional<QString>& myEmail,
                                        std::optional<qint64> myVid);
QList<MentionTarget> scanMentions(const QString& text, const QList<MentionTarget>& targets);
bool mentionsAnyBot(const QString& text, const QList<MentionTarget>& targets);
bool unreadMentionsMe(const ChatThread& thread, const std::optional<QString>& myEmail);

struct MentionRange {
    qsizetype start = 0;  // the "@", in UTF-16 units
    qsizetype end = 0;    // right after the label
    bool me = false;
    friend bool operator==(const MentionRange&, const MentionRange&) = default;
};

// The room a chat screen shows, for painting; each screen holds its own.
class MentionPaint {
  public:
    void setRoom(const ChatThread* thread, const std::optional<QString>& myEmail,
                 std::optional<qint64> myVid);
    // Every mention, repeats included.
    QList<MentionRange> ranges(const QString& text) const;
    const QList<MentionTarget>& roster() const { return roster_; }
    const QString& meLabel() const { return meLabel_; }

  private:
    QList<MentionTarget> roster_;
    QString meLabel_;
};

// The scan over an explicit roster (what MentionPaint::ranges runs).
QList<MentionRange> mentionRanges(const QString& text, const QList<MentionTarget>& roster,
                                  const QString& meLabel);

}  // namespace vq::app::rooms
