#pragma once
// What the guest rooms reach of the store around them: this device and the host it
// follows, calls to a room's host, the rooms the coordination server says this account
// joined, the list's file, the guest stores a room bound to this device lives in, and
// what follows a change. Beside them, what the owner hands in later: where a summary
// comes from (tests) and what the room bots bring.
#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/chat_records.h"
#include "chat/chat_seams.h"

namespace vq::app {

class ChatService;

// What one summary fetch gave: the summary, or the host's HTTP error, or neither
// (unreachable, timed out, a bad answer).
struct GuestMeta {
    std::optional<Json> summary;
    std::optional<int> status;
    QString errorBody;
};
// Where a guest room's summary comes from (tests; unset: the room's host is asked).
using GuestMetaFetcher = std::function<QCoro::Task<GuestMeta>(GuestRoomBinding)>;

// What the room bots bring (members and bots): the folder this device's bot works in
// for a guest room, attaching this device's bot to a guest room (throws with the
// reason), and refreshing the rooms' bot cache. Unset: no folder, no attach.
struct GuestBotHooks {
    std::function<std::optional<QString>(const QString&)> defaultGuestBotFolder;
    std::function<QCoro::Task<>(QString)> attachGuestBot;
    std::function<void()> refreshRoomBotCache;
};

struct GuestHooks {
    // This device (its vid, 0 while unknown), whether it follows a host, the open thread.
    std::function<qint64()> ownVid;
    std::function<bool()> isClient;
    std::function<std::optional<QString>()> currentId;
    std::function<QString()> selfEmail;
    // Moves whenever the threads stop belonging to the host (HostMirror::epoch).
    std::function<int()> epoch;

    // A call to a host at an address, and one to the host of a room (both throw
    // HostCallError).
    std::function<QCoro::Task<Json>(QString method, QString path, std::optional<Json> body,
                                    std::optional<QString> dial, std::optional<qint64> timeoutMs)>
        call;
    std::function<QCoro::Task<Json>(QString id, QString method, QString path,
                                    std::optional<Json> body, std::optional<qint64> timeoutMs)>
        threadCall;
    // The account whose joined rooms the coordination server keeps (none: not known),
    // and that list (none: the server could not tell).
    std::function<std::optional<qint64>()> joinedAccount;
    std::function<QCoro::Task<std::optional<QList<JoinedRoomRef>>>(qint64)> joinedRooms;

    // The list's file (made when missing) and the store's atomic writer (false: not
    // written, the next write tries again).
    std::function<QString()> file;
    std::function<QCoro::Task<bool>(QString, QByteArray)> write;

    // A room bound to this very device lives in a guest store under the public host
    // root: the root, whether a store keeps a room (of the account given, when one is;
    // true when unsure), and the room's removal once none does.
    std::function<QString()> publicHostRoot;
    std::function<QCoro::Task<bool>(QString, std::optional<qint64>)> guestStoreKeeps;
    std::function<QCoro::Task<>(QString)> deleteRoom;

    // The host of a room answered its poll with the room's summary: it serves the room
    // (again). Unset: nobody waits for that.
    std::function<void(const QString&)> served;

    std::function<void()> changed;
    std::function<void(const QString&)> log;
    std::function<void(const QString&)> logFailure;  // at most once a minute per text
    std::function<void(QCoro::Task<>)> detach;       // the owner's work
};

}  // namespace vq::app
