#pragma once
// What the members and bots reach of the store around them: the app core and this
// device, the store's settings, a call to a room's host, the rooms' shares and member
// accounts, the server and the room channel, and what follows a change. Beside them,
// the calls into the room's invitations, which a test may replace.
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/chat_config.h"
#include "chat/chat_records.h"
#include "chat/room_store.h"
#include "chat/shares/room_shares.h"

namespace vq::app {

class ChatAppCore;
class ChatShareCore;

// The invitations of a room as the removal of a member needs them. Unset: the room has
// none (a service without invitations).
struct MemberInviteHooks {
    // The codes of the room's active invitations, in list order.
    std::function<QStringList(const QString& roomId)> activeInviteCodes;
    // Revokes one invitation of the room; throws with the reason on failure.
    std::function<QCoro::Task<>(QString roomId, QString code)> revokeInvite;
};

struct MemberHooks {
    std::function<ChatAppCore*()> core;  // nullptr while unwired
    // This device (its vid, 0 while unknown), whether it follows a host, whether the
    // store is a guest account's, the signed-in e-mail.
    std::function<qint64()> ownVid;
    std::function<bool()> isClient;
    std::function<bool()> guestStore;
    std::function<QString()> selfEmail;
    // The store folder as far as it is known (empty before it was first made).
    std::function<QString()> knownStoreDir;
    // The store's settings, and a change of them written to their file.
    std::function<const ChatConfig&()> config;
    std::function<QCoro::Task<>(std::function<void(ChatConfig&)>)> editConfig;

    // A call to the host of a room (throws HostCallError), and the room then opened.
    std::function<QCoro::Task<Json>(QString id, QString method, QString path,
                                    std::optional<Json> body)>
        threadCall;
    std::function<QCoro::Task<>(QString)> select;
    // Whether a caller's vid is a device of this account that follows this host.
    std::function<bool(std::optional<qint64>)> callerIsMirror;

    // The room's member accounts, its share (ensured, regranted, revoked for accounts),
    // and the share service (nullptr: none on this device).
    std::function<RoomAccounts(const ChatThread&)> accounts;
    std::function<QCoro::Task<>(ThreadPtr)> shareOnJoin;
    std::function<QCoro::Task<>(ThreadPtr)> regrantShareRefs;
    std::function<QCoro::Task<>(ThreadPtr, QList<qint64>)> revokeShareRefs;
    std::function<ChatShareCore*()> shareCore;
    // The room host server and the room channel, each as the rooms now need them.
    std::function<QCoro::Task<>()> ensureServer;
    std::function<QCoro::Task<>()> ensureTalkChannel;

    std::function<void()> changed;
    std::function<void(const QString&)> log;
    std::function<void(QCoro::Task<>)> detach;  // the owner's work
};

}  // namespace vq::app
