#pragma once
// What the chat room service needs of its neighbours, as abstract classes the app wires
// at start. The chat library depends on none of them: the app core, the room host
// server and the AI machinery implement these and hand them in (ChatService::wire).
// A service that was never wired does nothing (no account, no server, no AI turn).
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/chat_records.h"
#include "i18n/tr.h"
#include "util/device_records.h"

namespace vq::app {

class ChatService;
class TurnRooms;

// A room of another device that this account joined, as the coordination server keeps
// it: the room, the device that holds it, the room owner's account.
struct JoinedRoomRef {
    QString roomId;
    qint64 hostVid = 0;
    qint64 ownerAccount = 0;
};

// The application core as the chat service reads it.
class ChatAppCore {
  public:
    virtual ~ChatAppCore() = default;
    virtual std::optional<qint64> vid() const = 0;
    virtual std::optional<qint64> accountId() const = 0;
    // The signed-in account's e-mail, or "".
    virtual QString email() const = 0;
    // This device's name, or "".
    virtual QString hostname() const = 0;
    // This device's own record in the account's device list (its grants), when known.
    virtual std::optional<coordinator::RemoteDevice> ownDevice() const = 0;
    // The other devices of the list: the account's own and those shared with it.
    virtual QList<coordinator::RemoteDevice> devices() const = 0;
    virtual AppLang language() const = 0;
    // One line of the application log; never fails the caller.
    virtual void log(const QString& line) = 0;
    // Tells the room channel that a room is gone; throws with the reason on failure.
    virtual QCoro::Task<> talkRoomDeleted(QString threadId) = 0;
    // Asks the coordination server to drop a guest's invite grant; false on failure.
    virtual QCoro::Task<bool> releaseRoomInviteGrant(qint64 granteeAccountId, qint64 hostVid,
                                                     QString roomId) = 0;
    // The rooms of other devices the account joined; none when the server could not
    // tell (or there is no server).
    virtual QCoro::Task<std::optional<QList<JoinedRoomRef>>> fetchJoinedRooms(qint64 /*account*/) {
        co_return std::nullopt;
    }
    // Fetches the account's device list (and the grants on this device) from the
    // coordination server now; false when nothing was fetched.
    virtual QCoro::Task<bool> refreshDevices() { co_return false; }
};

// Whether `vid` is a device of the signed-in account: this one, or one the account's
// device list shows without another account's mark. A vid the list does not know is not.
bool isOwnDevice(const ChatAppCore* core, qint64 vid);

// A running room host server (TCP 9820).
class RoomHostServer {
  public:
    virtual ~RoomHostServer() = default;
    // Closes every listener and the connections on it.
    virtual QCoro::Task<> stop() = 0;
    // The set of usable addresses (not "" or "0.0.0.0") equals the bound set.
    virtual bool sameAddrs(const QStringList& addrs) const = 0;
    // Binds the usable addresses of `addrs` not yet bound and closes the listeners of
    // addresses no longer in it; the bound ones keep serving.
    virtual QCoro::Task<> rebind(QStringList addrs) = 0;
    virtual QStringList boundAddrs() const = 0;
    bool serving() const { return !boundAddrs().isEmpty(); }
};

class RoomHostStarter {
  public:
    virtual ~RoomHostStarter() = default;
    // Binds what it can of `addrs` (failed addresses are skipped) and serves `service`.
    virtual QCoro::Task<std::unique_ptr<RoomHostServer>> start(QStringList addrs,
                                                               ChatService& service) = 0;
};

// Keeps the computer from idle sleep while it serves rooms.
class HostKeepAwake {
  public:
    virtual ~HostKeepAwake() = default;
    virtual void update(bool serving) = 0;
};

// What runTurnInThread hands an AI turn besides the thread, text and attachments.
struct TurnRequest {
    QString threadId;
    QString text;
    QStringList attachments;
    std::optional<QString> clientMsgId;
    QList<ChatQuote> quotes;
    std::optional<QString> sender;
    qint64 originVid = 0;
    // A device of another account posted it.
    bool fromOtherAccount = false;
    // Told, once the turn's answer (or the note in its place) is stored, what it takes in
    // the room's record whole, before any cut: what the turn keeps counts against the
    // account that asked for it.
    std::function<void(qint64 bytes)> answerKept{};
};

// The AI machinery as the chat service calls it.
class ChatAiPort {
  public:
    virtual ~ChatAiPort() = default;
    // Runs a turn in a thread of `rooms` (this device's store, or a guest store it
    // holds): appends the user message and the answer itself. Throws when the turn cannot
    // run at all.
    virtual QCoro::Task<> runTurn(TurnRooms& rooms, TurnRequest request) = 0;
    // Drops the resident engine of a thread of `rooms` (force: kill it); an engine of a
    // thread another store holds under the same id stays.
    virtual void dropResident(TurnRooms& rooms, const QString& threadId, bool force) = 0;
    virtual void dropAllResident(bool force) = 0;
    // The app is stopping: every run ends (the engines' process groups with them), a
    // turn still running answers as stopped, and no engine starts any more.
    virtual void endRuns() {}
    // Waits (on a local event loop, at most `limit`) until the turns and runs cut by
    // endRuns() have ended; false when the limit came first.
    virtual bool drainRuns(std::chrono::milliseconds /*limit*/) { return true; }
    virtual void cancelAllAiQueries() = 0;
    virtual void dropAllSessions() = 0;
    // The job watchers of a device that holds the rooms of `rooms`.
    virtual void startJobWatchers(TurnRooms& rooms) = 0;
    // A room just received from its host: the AI exchanges in it this device answers.
    virtual void scanAiQueries(const QString& /*roomId*/) {}
    // Whether a room still waits for the answers of an AI query or order.
    virtual bool aiQueryPendingIn(const QString& /*roomId*/) const { return false; }
    // The memory watchdog's notice, or "".
    virtual QString lowMemoryNotice() const = 0;
    // Reads the free memory before a turn (the notice it leaves is shown).
    virtual void checkMemory() {}
};

}  // namespace vq::app
