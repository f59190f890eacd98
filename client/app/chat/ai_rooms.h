#pragma once
// AiRooms: what the AI's workers ask of the rooms they work in, and nothing more: the
// threads to read, the store to change them through, the turn frame, calls to a room's
// host, and where the store keeps its files. ServiceRooms (service_rooms.h) answers it
// from a chat service.
#include <QList>
#include <QString>

#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/room_store.h"

namespace vq::app {

class BusyLedger;
class ChatAppCore;

class AiRooms {
  public:
    virtual ~AiRooms() = default;

    virtual ThreadPtr thread(const QString& id) const = 0;
    virtual QList<ThreadPtr> rooms() const = 0;
    virtual RoomStore& store() = 0;
    // A room of another device this device joined (its host answers for it).
    virtual bool isGuestRoom(const QString& id) const = 0;
    virtual bool isClient() const = 0;
    virtual bool isBusy(const QString& id) const = 0;

    // The turn frame: the busy ledger, and the end of a turn (done mark, notices).
    virtual BusyLedger& turnLedger() = 0;
    virtual void finishTurn(const QString& id) = 0;
    // Something the screens show changed outside a thread record (busy marks).
    virtual void told() = 0;

    // A call to the host of the room (its answer; throws when it fails).
    virtual QCoro::Task<Json> roomCall(QString id, QString method, QString path,
                                       std::optional<Json> body = {}) = 0;

    virtual const ChatAppCore* core() const = 0;
    // The member a device of another account speaks for in a room it may still enter;
    // none when it is no member of it.
    virtual std::optional<QString> roomMemberOf(qint64 vid, const QString& roomId) const = 0;
    // The store's folder, created when missing.
    virtual QString storeDir() = 0;
    // Seconds.
    virtual qint64 now() const = 0;
    virtual void log(const QString& line) const = 0;
    // A failure of the rooms' background work, said through the store's spaced log.
    virtual void logFailure(const QString& what, const std::exception& e) const = 0;
};

}  // namespace vq::app
