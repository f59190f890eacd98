#pragma once
// What the host mirror reaches of the store around it: which host it follows and how a
// call gets there, the store's folder and writer, and what follows a thread's arrival.
#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/ai_records.h"
#include "chat/chat_records.h"

namespace vq::app {

struct MirrorHooks {
    // The host: whether this device follows one, the open thread, a call to it (throws
    // HostCallError) and the address of the device that holds a given room.
    std::function<bool()> isClient;
    std::function<std::optional<QString>()> currentId;
    std::function<QCoro::Task<Json>(QString method, QString path, std::optional<Json> body,
                                    std::optional<QString> dial, std::optional<qint64> timeoutMs)>
        call;
    // The same call, the answer's bytes as they came (read off the event loop).
    std::function<QCoro::Task<QByteArray>(QString method, QString path, std::optional<QString> dial,
                                          std::optional<qint64> timeoutMs)>
        callBytes;
    std::function<std::optional<QString>(const QString&)> dialOf;
    std::function<QString()> threadsPath;  // the account's list ("/threads?email=…")
    std::function<QString()> hostName;     // the followed host's name, empty when unknown
    std::function<QString()> selfEmail;

    // Guest rooms: the binding of a room (nullptr: none), and a title its host renamed.
    std::function<const GuestRoomBinding*(const QString&)> guestBinding;
    std::function<void(const QString& id, const QString& title)> retitleGuestRoom;

    // The store's folder and its thread files (both made when missing), and the one
    // atomic writer of its files (false: not written, the next write tries again).
    std::function<QString()> dir;
    std::function<QString()> threadsDir;
    std::function<QCoro::Task<bool>(QString, QByteArray)> write;

    // A host's copy replaced a thread: seen marks, the bot cache, the screens, the AI.
    std::function<void(const ChatThread&)> arrived;
    std::function<QCoro::Task<>()> refreshRoomBots;
    std::function<void(const QString&, QHash<QString, AiLiveMark>)> liveMarks;
    // The outbox goes while no turn runs in the open thread; each message is a turn.
    std::function<bool()> busy;
    std::function<void(const QString&)> finishTurn;

    std::function<void()> changed;
    std::function<void(const QString&)> log;
    std::function<void(const QString&)> logFailure;  // at most once a minute per text
    std::function<void(QCoro::Task<>)> detach;       // the owner's work
};

}  // namespace vq::app
