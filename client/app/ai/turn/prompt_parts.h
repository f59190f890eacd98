#pragma once
// Pure pieces of a turn's prompt: the folder names and web addresses of rooms as the chat
// service forms them (the turn needs them before the chat service has its own; they must
// agree with its forms), the stable/volatile split of the harness, the folded form of
// automatic messages, and the meeting-recording guide.
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

#include "chat/chat_records.h"
#include "chat/files/attachments.h"
#include "chat/files/share_ref.h"
#include "chat/folders/room_paths.h"
#include "chat/mentions.h"
#include "chat/shares/room_shares.h"

namespace vq::app {

// ---- names

// People's and bots' names and the answers' source badges are the chat service's own, so
// a turn's author line reads as the room's.
using rooms::aiSourceBadge;
using rooms::botDisplayName;
using rooms::shortDisplayName;

// ---- room folders and shares

struct RoomDirNames {
    QString lang, tempPrefix, tempBase, attach, docs, recordings, minutes;
    // English for "en" (trimmed), Korean for anything else.
    static const RoomDirNames& of(const QString& lang);
};

QString baseNameOf(const QString& path);
QString parentDirOf(const QString& path);
QString joinPath(const QString& dir, const QString& name);
// roomShareDirName, roomShareDirPath, shareWebUrl, shareFileWebUrl, encodeUriComponent
// and isMeetingRecording are the chat service's (the headers below).
// Whether a share is the room folder itself or its "-share" folder.
bool isRoomOwnShare(const QString& sharePath, const QString& roomFolder);

// ---- prompt pieces

inline constexpr const char* kVolatileOpen = "<!--VQ:VOLATILE-->";
inline constexpr const char* kVolatileClose = "<!--/VQ:VOLATILE-->";
// (stable, volatile): the volatile blocks' trimmed contents, each with "\n".
std::pair<QString, QString> splitVolatile(const QString& text);
// The one-line form of an automatic message or a background job's report, or none.
std::optional<QString> foldText(const ChatMessage& m);

// The guide for a meeting recording among the attachments: what the speech-to-text
// tools on this device can do, and how minutes are written and linked.
QString meetingRecordingGuide(const RoomDirNames& names, const QString& sttRoot,
                              const QStringList& missing);
// The links block of one message's recordings; "" without a host address.
QString meetingLinksBlock(const QString& ula, const QString& share, const QString& roomShareDir,
                          const RoomDirNames& names, const QStringList& attachments);

}  // namespace vq::app
