#pragma once
// The records of the chat room service and their JSON forms. One format serves every
// reader and writer: the thread files, the room host's answers and list, the outbox and
// the read states. Plain mutable data owned by the service; nothing here touches disk or
// network.
//
// Rules shared by every form:
//   - keys are written in a fixed order; a key at its default is left out where its row
//     says so, and a reader takes a missing key or null as the default;
//   - an integer key must hold a JSON integer, a number key takes any number and keeps
//     its integer part;
//   - a value of the wrong type fails the whole record (json::FieldError); the loaders
//     decide what a failed record means (a skipped file, a shortened list).
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <optional>

#include "chat/ai_records.h"
#include "util/json_fields.h"

namespace vq::app {

using Json = nlohmann::ordered_json;

// True for an id that may name a thread file: an ASCII letter or digit, then up to 127
// letters, digits, "_", "." or "-". Ids arrive from other devices and become file names.
bool isValidThreadId(const QString& id);

enum class ChatRole { user, assistant, system };
QString roleName(ChatRole role);

struct ChatQuote {
    QString speaker;      // "s"
    QString text;         // "x"
    bool fromAi = false;  // "b", written only when true

    friend bool operator==(const ChatQuote&, const ChatQuote&) = default;
    Json toJson() const;
    static ChatQuote fromJson(const Json& j);
};

// Why a room's host did not take a message: the status it answered, 0 when no answer
// came, and one cleaned short line of what it said (or of why no answer came). The user
// is told why in words of the app's own, from the status.
struct PostRefusal {
    int status = 0;
    QString said;

    friend bool operator==(const PostRefusal&, const PostRefusal&) = default;
};

struct ChatMessage {
    ChatRole role = ChatRole::assistant;
    QString text;
    qint64 ts = 0;
    QStringList attachments;
    QList<AiAction> actions;
    std::optional<QString> clientMsgId;  // "cid"
    QStringList highlights;              // "hl"
    std::optional<QString> sender;
    std::optional<QString> botLabel;  // "bot"
    std::optional<QString> botBadge;  // "badge"
    QList<ChatQuote> quotes;          // "q"
    std::optional<QString> kind;
    std::optional<QString> queryId;           // "qid"
    bool wantsAi = false;                     // "wai"
    qint64 originVid = 0;                     // "ovid"
    std::optional<QString> replyTo;           // "rto"
    QStringList targets;                      // "tg"
    bool partial = false;                     // "prt"
    std::optional<Json> marks;                // "mk", an object
    std::optional<QString> guideAction;       // "ga"
    std::optional<QString> guideActionLabel;  // "gal"
    std::optional<QString> model;             // "mdl"
    std::optional<QString> modelFrom;         // "mdf"
    std::optional<QString> modelWhy;          // "mdw"
    std::optional<QString> modelRoute;        // "mdr"
    bool modelFlagS = false;                  // "mds"
    bool modelFlagT = false;                  // "mdt"
    std::optional<QString> judge;             // "jdg"
    // Memory only: a user message shown from an outbox entry not yet delivered.
    bool pending = false;
    // Memory only: a user message its host did not take, kept here until the user sends
    // it again or takes it back: why it was not taken.
    std::optional<PostRefusal> notSent;
    // Memory only: the mark under which the store handed this message to a writer that
    // keeps changing it (a streamed answer, a bot's reply); 0 for any other.
    quint64 writerMark = 0;

    ChatMessage() = default;
    ChatMessage(ChatRole r, QString t, qint64 time) : role(r), text(std::move(t)), ts(time) {}

    bool judgedSimple() const;
    Json toJson() const;
    // Never fails on the role: anything but a known name reads as assistant.
    static ChatMessage fromJson(const Json& j);
};

struct RoomBot {
    qint64 vid = 0;
    QString owner;
    QString device;
    QString ai = QStringLiteral("borrow");

    friend bool operator==(const RoomBot&, const RoomBot&) = default;
    Json toJson() const;
    static RoomBot fromJson(const Json& j);
};

// A room of another device that this device joined as a guest.
struct GuestRoomBinding {
    QString roomId;
    qint64 hostVid = 0;
    QString hostName;
    QString title;
    qint64 hostAccount = 0;
    bool polledFlag = false;  // memory only, for the guest poll
    qint64 botVid = 0;

    Json toJson() const;
    static GuestRoomBinding fromJson(const Json& j);
};

// An engine working in a thread, as it reported itself.
struct AiLiveMark {
    QString engine;        // "e", trimmed and lower-cased on read
    qint64 vid = 0;        // "v"
    QString device;        // "d"
    QString tag;           // "g"
    QString label;         // "l"
    bool flag = false;     // "x", written as 1
    qint64 firstSeen = 0;  // "s"
    qint64 beat = 0;       // "b"

    Json toJson() const;
    static AiLiveMark fromJson(const Json& j);
    static QString markKey(const QString& engine, qint64 vid, const QString& tag);
};

// A message waiting to reach the room host; with `refused`, one the host did not take,
// waiting for the user. Its file keeps the host's line as "refused" and the status as
// "refusedStatus"; an older file's "refused" is a whole reason text, read into both.
struct OutboxEntry {
    QString threadId;
    QString cid;
    QString text;  // wire form
    qint64 ts = 0;
    QStringList atts;
    std::optional<QString> sender;
    std::optional<PostRefusal> refused;  // why the host did not take it

    Json toJson() const;
    static OutboxEntry fromJson(const Json& j);
};

struct ReadState {
    qint64 count = 0;                       // "n"
    qint64 ts = 0;                          // "ts"
    QList<QPair<QString, qint64>> byEmail;  // "by", in first-written order

    Json toJson() const;
    static ReadState fromJson(const Json& j);
    // Raises the count of `email` (or of the thread without one) to n; false when it was
    // already there.
    bool advance(qint64 n, const QString& email, qint64 now);
    qint64 readFor(const QString& email) const;
};

struct TalkJobWatch {
    QString thread;
    QString to;
    bool queryPosted = false;
    QStringList seen;  // a set; kept in first-seen order

    Json toJson() const;
    static TalkJobWatch fromJson(const Json& j);
};

struct BgJobWatch {
    bool start = false;
    bool done = false;
    bool follow = false;

    Json toJson() const;
    static BgJobWatch fromJson(const Json& j);
};

// A plain chat with the AI, or a room when isRoom is set.
struct ChatThread {
    // ---- persisted
    QString id;
    QString title = QString::fromUtf8("새 대화");
    qint64 updatedAt = 0;
    qint64 humanAt = 0;
    qint64 seq = 0;
    QList<ChatMessage> messages;
    bool isRoom = false;
    qint64 hostVid = 0;
    QString hostName;
    QString shareName;
    QString owner;
    bool onboarded = true;
    std::optional<QString> parentId;
    bool guide = false;
    std::optional<QString> folder;
    QString dirLang;
    bool folderPinned = false;
    bool folderPending = false;
    bool folderRenamePending = false;
    QStringList members;
    bool guestRemoved = false;
    qint64 guestRemovedAt = 0;
    qint64 guestHostOk = 0;
    QList<QPair<QString, qint64>> memberAccounts;
    // The members this host removed (e-mails, lower case; kept on this device only): the
    // only callers told "removed-from-room" rather than what an unknown room answers.
    QStringList removedMembers;
    // The model the user pinned ("auto": none) and the one the thread last settled on,
    // where the automatic choice starts from ("mdm", "mda").
    QString modelPinned = QStringLiteral("auto");
    QString modelLast = QStringLiteral("sonnet");
    QList<RoomBot> bots;
    QList<ApprovalRequest> approvals;  // wire form only
    bool hostOnlyInvite = false;       // read, never written

    // ---- memory only
    qint64 readMark = 0;
    qint64 hostMsgCount = -1;
    QString hostLastPreview;
    QString hostLastRole;
    bool aiDone = false;
    bool hostAiDone = false;
    QList<qint64> botVids;
    std::optional<qint64> guestHostVid;
    qint64 membersN = -1;
    qint64 sharedReadCount = -1;
    QString guestHostName;
    bool guestHostDown = false;
    bool guestPollFlag = false;

    ChatThread() = default;
    // The read mark starts at the number of visible messages: a new thread is read.
    ChatThread(QString id, QString title, qint64 updatedAt, QList<ChatMessage> messages);

    // Storage form (thread files, replicas), or with `wire` what the room host sends:
    // without the guest bookkeeping keys, with the pending approvals.
    Json toJson(bool wire = false) const;
    static ChatThread fromJson(const Json& j);
    // The light entry of the host's thread list.
    Json toMetaJson() const;

    qint64 visibleCount() const;
    QString bodyLastRole() const;
    bool lastVisibleIsAssistant() const;
    qint64 knownCount() const;
    qint64 readCount() const;
    qint64 unreadCount() const;
    void markRead() { readMark = knownCount(); }
    // Where the message its writer holds under `mark` stands now (messages before it
    // may have gone), -1 once it left the thread.
    qsizetype indexOfMark(quint64 mark) const;
    bool hasBot(qint64 vid) const;
    std::optional<QString> modelForTurn() const;
    std::optional<QString> modelFor(AiEngineKind kind) const;
    bool isProjectRoom() const;
    // The first line of the newest message with text, at most 240 UTF-16 units.
    std::optional<QString> lastPreview() const;
};

}  // namespace vq::app
