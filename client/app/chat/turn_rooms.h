#pragma once
// TurnRooms: what a store's AI (its turns, the work between devices, its rules) asks of
// the rooms beyond the background jobs' slice (AiRooms): the store's kind and settings,
// the thread on screen, calls to the account's host, the live AI marks, and the room
// folder steps of a turn. ServiceRooms answers it from a chat service.
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/ai_rooms.h"
#include "chat/chat_records.h"
#include "chat/chat_seams.h"

namespace vq::app {

struct ChatConfig;

class TurnRooms : public AiRooms {
  public:
    // ---- the store: every thread newest first, the one on screen, its settings
    virtual QList<ThreadPtr> threads() const = 0;
    virtual ThreadPtr current() const = 0;
    virtual QString newId() const = 0;
    virtual const ChatConfig& config() const = 0;
    virtual QString engineLabel() const = 0;
    virtual QString appSupportDir() const = 0;
    // A public host's store of one member (its folder root, whether it may run commands).
    virtual bool isGuestStore() const = 0;
    virtual std::optional<QString> guestMemberRoot() const = 0;
    virtual bool publicHostAllowExec() const = 0;
    // What sets this store's runs, engines, sessions and guards apart from those of the
    // other stores one AI serves (two stores may hold the same thread id): "" for the
    // device's own rooms, a member's store its account.
    virtual QString runScope() const = 0;
    virtual qint64 roomHostVidOf(const ChatThread& thread) const = 0;
    virtual void setSetupHint(const QString& message) = 0;
    // A turn's user message appended and written, as a turn that answers nothing leaves
    // it (a thread that is gone: nothing).
    virtual QCoro::Task<> storeUserMessage(TurnRequest request) = 0;
    // A failure said through the store's spaced log.
    using AiRooms::logFailure;
    virtual void logFailure(const QString& line) const = 0;
    // The rooms' background jobs, and work the store owns (not awaited by the caller).
    virtual BusyLedger& jobLedger() = 0;
    virtual void detach(QCoro::Task<> task) = 0;

    // ---- the account's host (a client device): a call (throws when it fails), its
    // address, and a thread it answered taken in
    virtual QCoro::Task<Json> hostCall(QString method, QString path, std::optional<Json> body = {},
                                       std::optional<qint64> timeoutMs = {}) = 0;
    virtual std::optional<QString> hostAddress() const = 0;
    virtual void takeHostThread(const Json& json) = 0;

    // ---- the rooms' live AI marks, by room and mark key; a room's oldest first
    virtual QHash<QString, QHash<QString, AiLiveMark>>& liveMarks() = 0;
    virtual QList<AiLiveMark> liveMarksIn(const QString& roomId) const = 0;

    // ---- folders a turn works in
    virtual QCoro::Task<std::optional<QString>> myAiFolder() = 0;
    virtual QCoro::Task<std::optional<QString>> ensureRoomShare(ThreadPtr room) = 0;
    // The room's folder; a member's room without one (brought in whole by another account:
    // its folder never travels) first gets one under the member's folder, as a new room
    // does. None when the room has none.
    virtual QCoro::Task<std::optional<QString>> ensureRoomFolder(ThreadPtr room) = 0;
    virtual QCoro::Task<> flushRoomDirRename(ThreadPtr room) = 0;
    virtual QCoro::Task<> renameThread(QString id, QString title) = 0;
    virtual std::optional<QString> localRoomFolder(const QString& folder,
                                                   const QString& roomId) const = 0;
    virtual QString defaultGuestBotFolder(const QString& roomId) = 0;
    virtual QCoro::Task<> pushGuestRoomOutputs(QString roomId) = 0;
};

}  // namespace vq::app
