#pragma once
// What the room folders reach of the store around it: which kind of store it is and
// whose, the places port and the host's member folder, which rooms this device serves,
// a call to the followed host, and what follows a folder's move.
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/room_store.h"

namespace vq::app {

class ChatPlacesPort;
class HostMemberMount;
namespace rooms {
class RoomRootPrefs;
class PublicHostRootPrefs;
}  // namespace rooms

struct FolderHooks {
    // The store: a client of another host, an engine borrowed from the account's host,
    // a guest account's store (its root) and whether a guest store is open in this run.
    std::function<bool()> isClient;
    std::function<bool()> borrowedEngine;
    std::function<bool()> guestStore;
    std::function<std::optional<QString>()> guestStoreRoot;
    std::function<bool(qint64)> guestStoreOpen;
    std::function<QString()> email;  // the signed-in account's
    // The roots room folders and member folders are made under.
    std::function<rooms::RoomRootPrefs&()> roomRoot;
    std::function<rooms::PublicHostRootPrefs&()> publicHostRoot;

    // Shares, the talk root and the folder access (nullptr: none); the member folder
    // on the host whose engine this device borrows (nullptr: none).
    std::function<ChatPlacesPort*()> places;
    std::function<HostMemberMount*()> memberMount;

    // Rooms whose folder is not this device's: a mirror's, a guest room's.
    std::function<bool(const QString&)> isGuestRoom;
    std::function<bool(const ChatThread&)> isMirrorOfRoom;
    // The folder this device's bot works in for a room.
    std::function<QString(const QString&)> botFolder;

    // The followed host's address and a call to it (throws HostCallError).
    std::function<std::optional<QString>()> hostAddress;
    std::function<QCoro::Task<Json>(QString method, QString path, std::optional<Json> body,
                                    std::optional<QString> dial, std::optional<qint64> timeoutMs)>
        call;

    // A room's folder is renamed: its resident engine goes first, the shares follow.
    std::function<void(const QString&)> dropResident;
    std::function<QCoro::Task<>(ThreadPtr room, QString oldFolder)> reshareMoved;

    std::function<void()> changed;
    std::function<void(const QString&)> log;
    std::function<void(const QString&)> logFailure;  // at most once a minute per text
    std::function<void(QCoro::Task<>)> detach;       // the owner's work
};

}  // namespace vq::app
