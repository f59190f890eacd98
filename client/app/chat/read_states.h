#pragma once
// ReadStates: on the device that holds a thread, how far it was read: one count per
// thread, and per member e-mail in rooms, kept in the store's "chat_read_state.json" and
// saved 300 ms after the last change; and marking a thread seen on this device. A client
// (and a guest room) reports what its user read to the thread's host instead, so reading
// on one device clears the unread mark on the others (HostMirror).
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/room_store.h"

class QObject;

namespace vq::app {

class AppTime;
class AppTimer;

struct ReadHooks {
    // A client device, or a guest room, reports to the thread's host.
    std::function<bool()> isClient;
    std::function<void(const ChatThread&)> report;
    std::function<std::optional<QString>()> currentId;
    std::function<bool(const QString&)> working;  // an AI works in the thread
    std::function<QString()> selfEmail;
    // The file, written whole through the store's atomic writer.
    std::function<QString()> file;
    std::function<QCoro::Task<bool>(QString, QByteArray)> write;
    std::function<void()> countsChanged;  // the host's thread list carries them
    std::function<void()> changed;
    std::function<void(QCoro::Task<>)> detach;  // the owner's work
};

class ReadStates {
  public:
    ReadStates(RoomStore& store, AppTime& time, QObject* context, ReadHooks hooks);
    ~ReadStates();

    // Advances the count of a thread (of `email` in a room); whether it moved. Opening
    // the thread (`open`) clears its done mark all the same.
    bool setRead(const QString& id, qint64 count, const QString& email = {}, bool open = false);
    // 0 when the thread has no state.
    qint64 countOf(const ChatThread& thread, const QString& email) const;
    qint64 countOfId(const QString& id, const QString& email) const;
    void markSeen(const ChatThread* thread);
    // After a change of the thread: seen when it is open, no AI works in it and its last
    // visible message is not an answer of the AI (that stays unread until looked at).
    void autoMarkSeen(const ChatThread& thread);

    // The store's states once its threads are loaded; a thread without one counts as read.
    void load();
    // A save still waiting is written now (the store is being left).
    QCoro::Task<> flush();
    void clear();

  private:
    void scheduleSave();
    QCoro::Task<> save();

    RoomStore& store_;
    AppTime& time_;
    QObject* context_;
    ReadHooks hooks_;
    QHash<QString, ReadState> states_;
    std::unique_ptr<AppTimer> saveTimer_;
};

}  // namespace vq::app
