#pragma once
// Per-file grants behind share references: the room's member accounts may read exactly
// the files of this device that the room's own messages reference. Only this account's
// messages count: a reference someone else posted never opens a file of this device.
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

#include <qcoro/qcorotask.h>

#include "chat/files/share_ref.h"

namespace vq::app {

class ChatService;
struct ChatThread;

// This device's references in the room's messages written by this account (no sender,
// or the own e-mail); duplicates kept.
QList<ShareRef> myShareRefsIn(const ChatService& service, const ChatThread& room);
// Grants the files to the room's accounts; answers the warnings for the room.
QCoro::Task<QStringList> grantShareRefs(ChatService& service, ThreadPtr room, QList<ShareRef> refs);
QCoro::Task<> regrantShareRefs(ChatService& service, ThreadPtr room);
// Withdraws the room's files from the accounts, except files another room of theirs
// still references.
QCoro::Task<> revokeShareRefs(ChatService& service, ThreadPtr room, QList<qint64> accounts);
QCoro::Task<> revokeRoomShareRefs(ChatService& service, ThreadPtr room);

}  // namespace vq::app
