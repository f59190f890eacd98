#pragma once
// Room shares: each room this device holds shares one folder, "<room>-share" inside the
// room folder, with the room's member accounts over the core library's WebDAV server
// (TCP 9800). Access goes by account through the room share registry; a per-share
// account list for such a share is cleared.
//
//   ensureRoomShareFolder ─▶ adopt a temporary-named share folder, create, register
//     ─▶ ".gitignore" entry ─▶ registry entry ─▶ open to member accounts ─▶ push
//   each tick: refreshRoomShareAccounts (members changed) ─▶ the tick pushes
//   at start: reseedRoomShareRegistry (the registry lives in memory only)
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace vq::app {

class ChatService;
struct ChatThread;

struct RoomAccounts {
    QList<QPair<qint64, QString>> accounts;  // account id -> e-mail or label, first wins
    QStringList unresolved;
    QList<qint64> ids() const;
};

QCoro::Task<std::optional<QString>> ensureRoomShareFolder(ChatService& service, ThreadPtr room);
QCoro::Task<> adoptStaleRoomShareFolder(ChatService& service, QString roomFolder, QString share);
void ignoreRoomShareInGit(const ChatService& service, const QString& roomFolder);
QString roomShareHostLabel(const ChatService& service, const ChatThread& room);
std::optional<QString> roomShareNameOf(ChatService& service, const ThreadPtr& room);
QString parentRoomShareName(ChatService& service, const ChatThread& room);
RoomAccounts roomAccounts(const ChatService& service, const ChatThread& room);
QCoro::Task<> openRoomShareToMembers(ChatService& service, ThreadPtr room, QString share);
// After a join or a member change: the share ensured, and members whose account is
// not known yet named once in the room.
QCoro::Task<> ensureRoomShareOnJoin(ChatService& service, ThreadPtr room);
void noteRoomShareUnresolved(ChatService& service, const ThreadPtr& room,
                             const QStringList& unresolved);
int refreshRoomShareAccounts(ChatService& service);
QCoro::Task<int> reseedRoomShareRegistry(ChatService& service);

QString shareWebUrl(const QString& host, const QString& share, const QString& sub = {});
QString shareFileWebUrl(const QString& host, const QString& share, const QString& path);
std::optional<QString> roomShareWebUrl(ChatService& service, const ThreadPtr& room);

}  // namespace vq::app
