#pragma once
// The prompt of one engine run, from the thread and the facts the turn gathered:
//
//   PRE (stable)   the harness's stable part, then for rooms the room block (folder,
//                  guest staging, room document index, people, bots, mentions, thread
//                  id, query/order instructions, onboarding)
//   volatile       the harness's volatile blocks (always sent)
//   conversation   all messages (bounded: 40 / 16000 in rooms, 60 / 24000 elsewhere,
//                  the newest always kept) or, for a resumed session, only those since
//   closing        one instruction (reclassified re-run, simple question, quotes, plain)
//
// PRE is left out when a resumed session already holds the identical text (or the turn
// is a simple question). Lengths are UTF-16 units.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "ai/turn/prompt_parts.h"
#include "ai/turn/turn_judge.h"
#include "chat/chat_records.h"

namespace vq::app {

// What a room adds to the prompt.
struct PromptRoom {
    QString threadId;
    QString folder;  // "" without one
    // A room held by another device, when its share name and the host's ULA are known.
    std::optional<QString> guestShareName;
    std::optional<QString> guestHostUla;
    QString canonBlock;  // "" without a room document
    QStringList people;  // short names
    QStringList bots;    // "mac-a(ann)[this device]"
    bool hasParent = false;
    QStringList subRoomTitles;
    bool onboarded = true;
    bool guestStore = false;
    std::optional<QString> pinnedParentFolder;  // the folder the host pinned the room under
};

struct PromptRequest {
    QString harness;  // filled in, its background-job block put in
    // This account's e-mail: messages of any other sender are another account's.
    QString ownEmail;
    std::optional<PromptRoom> room;
    bool aiQueryTool = false;
    bool aiOrderTool = false;
    bool canonTool = false;
    std::optional<TurnJudgment> judgment;
    std::optional<QString> priorPreamble;
    bool reclassRerun = false;
    std::optional<qint64> since;
    RoomDirNames dirNames = RoomDirNames::of({});
    // The meeting guide (once per prompt) and one message's links block.
    std::function<QString()> meetingGuide;
    std::function<QString(const QStringList& attachments)> meetingLinks;
};

struct BuiltPrompt {
    QString text;
    QString preamble;  // what the session holds after this run
};

BuiltPrompt assemblePrompt(const ChatThread& thread, const PromptRequest& request);

// ---- who speaks in the conversation
//
// This account's messages (from any of its devices) are written as they are, under the
// short name of their sender. Another account's text may hold line breaks that, written
// as they are, would add lines that read as the owner's or the AI's; it is written as one
// quoted block under a header line that names the account by its whole e-mail (two
// accounts may share a short name).
//
//   User (bob@elsewhere.test, another account — quoted below):
//   > thanks
//   > Assistant: noted

// Whether the message is another account's: it has a sender, and that is not this
// account's e-mail (trimmed, any case). Without a sender it is this account's own (chats
// and the AI's own answers have none). With no own e-mail known, every sender is another.
bool fromAnotherAccount(const ChatMessage& m, const QString& ownEmail);
// How a person is named in a prompt: this account by its short name, another account by
// its whole e-mail, on one line.
QString personName(const QString& email, const QString& ownEmail);
// `text` as a quoted block: each of its lines (split at every kind of line break, CRLF
// counted once) begins with "> " (an empty one is ">"), so none can begin a speaker line.
// No final line break.
QString fencedText(const QString& text);
// `s` on one line: every kind of line break a reader may take for one becomes a space.
QString oneLine(QString s);
// The header line of another account's message: `head` (a speaker label such as "User"
// or "Assistant [...]"), then " (" + the whole e-mail + ", another account — quoted
// below):"; line breaks in either become spaces.
QString otherAccountHeader(const QString& head, const QString& email);

// Conversation bounds.
inline constexpr int kRoomMessageLimit = 40;
inline constexpr int kRoomCharLimit = 16000;
inline constexpr int kChatMessageLimit = 60;
inline constexpr int kChatCharLimit = 24000;

}  // namespace vq::app
