#pragma once
// The room host's thread requests: the list, one thread, its changes, a new thread, a
// record restored or imported, a message, read state, rename and delete.
#include <QStringList>

#include "chat/room_api/wire.h"

namespace vq::app::room_api {

// Every struct names its route: method, path, whether the "id" query is needed, and
// whether the route table reads the whole body before the route runs.
#define VQ_ROOM_ROUTE(Name, Method, Path, NeedsId, WholeBody) \
    static constexpr const char* kMethod = Method;            \
    static constexpr const char* kPath = Path;                \
    static constexpr bool kNeedsId = NeedsId;                 \
    static constexpr bool kWholeBody = WholeBody;             \
    HostRequest toRequest() const;                            \
    static Name fromRequest(const ReceivedRequest& r);        \
    bool operator==(const Name&) const = default

// GET /threads: the rooms of the account (the member `email` sees, when given).
struct ListThreads {
    VQ_ROOM_ROUTE(ListThreads, "GET", "/threads", false, false);
    QString email;  // empty: not sent
};

// GET /thread: one thread's wire form.
struct GetThread {
    VQ_ROOM_ROUTE(GetThread, "GET", "/thread", true, false);
    QString id;
};

// GET /watch: the thread once its sequence number passes `since` (or the wait ends).
struct WatchThread {
    VQ_ROOM_ROUTE(WatchThread, "GET", "/watch", true, false);
    QString id;
    qint64 since = 0;  // not a number: 0
};

// GET /roommeta: a room's summary.
struct RoomMeta {
    VQ_ROOM_ROUTE(RoomMeta, "GET", "/roommeta", true, false);
    QString id;
    QString email;  // empty: not sent
};

// POST /read: how far a member has read. A blank body is an empty one.
struct ReadReport {
    VQ_ROOM_ROUTE(ReadReport, "POST", "/read", true, true);
    QString id;
    qint64 count = -1;
    QString email;  // empty: not sent
    bool open = false;
};

// POST /new: any body that is not a JSON object asks for a plain thread with every
// default; members of the wrong type count as absent.
struct NewThread {
    VQ_ROOM_ROUTE(NewThread, "POST", "/new", false, true);
    std::optional<QString> deviceName;
    std::optional<QString> dirLang;
    std::optional<QString> parent;
    bool room = false;
    std::optional<QString> title;
};
// Its answer: the new thread's id.
struct NewThreadReply {
    VQ_ROOM_REPLY(NewThreadReply);
    QString id;
};

// POST /restore: a thread record brought back ("restoredFrom": the id it had).
struct RestoreThread {
    VQ_ROOM_ROUTE(RestoreThread, "POST", "/restore", false, true);
    Json record = Json::object();
};

// POST /import: a whole thread record.
struct ImportThread {
    VQ_ROOM_ROUTE(ImportThread, "POST", "/import", false, true);
    Json record = Json::object();
};

// POST /message: a member's message (the host answers with the thread's wire form).
struct PostMessage {
    VQ_ROOM_ROUTE(PostMessage, "POST", "/message", true, true);
    QString id;
    QString text;
    std::optional<QString> clientMsgId;
    std::optional<QString> sender;  // taken only from the account's own devices
    qint64 originVid = 0;           // 0: not sent
    QStringList attachments;        // empty: not sent

    // What the message keeps in the room's history, in bytes as it is stored: its text
    // (quotes included, as sent), its id and its attachments' names as JSON texts, and
    // kMessageRecordBytes for the rest of its record.
    qint64 keptBytes() const;
};

// What a stored message's record holds beside its texts (role, time, sender, ...).
inline constexpr qint64 kMessageRecordBytes = 256;

// The most one message of another account may keep in a room (PostMessage::keptBytes):
// a chat message's size. A host refuses a longer one (413); its sender sends the text
// as a file instead, under the host's upload gate.
inline constexpr qint64 kOtherAccountMessageMax = 64 * 1024;

// What a message keeps of a text too long for it: the text's first `chars` characters,
// cut back to a line break in their second half, trimmed, with an ellipsis.
QString leadOf(const QString& text, qsizetype chars);

// What a text takes in a stored record (as a JSON text: an escaped character takes its
// escape's room).
qint64 storedTextBytes(const QString& text);

// The text itself when it takes at most `bytes` stored, else its longest lead (leadOf)
// that does.
QString leadWithin(const QString& text, qint64 bytes);

// POST /rename: a member of the wrong type is an empty title.
struct RenameThread {
    VQ_ROOM_ROUTE(RenameThread, "POST", "/rename", true, true);
    QString id;
    QString title;
};

// POST /delete.
struct DeleteThread {
    VQ_ROOM_ROUTE(DeleteThread, "POST", "/delete", true, false);
    QString id;
};

}  // namespace vq::app::room_api
