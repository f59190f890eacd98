#pragma once
// RoomStore: the threads of one store (the account's own, or a guest account's on its
// host) and the one way a thread changes. A change runs through edit(): the caller's
// change, then seq + 1, the update time, the owner told (seen marks, waiting long polls,
// the screens), then the thread's file written. Nothing else bumps or writes a thread:
// readers hold const records (ThreadPtr), and only a change handed to the store gets
// the record to write into.
#include <QList>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "chat/chat_records.h"

namespace vq::app {

using ThreadPtr = std::shared_ptr<const ChatThread>;
using ThreadChange = std::function<void(ChatThread&)>;
using MessageChange = std::function<void(ChatMessage&)>;

class RoomStore {
  public:
    // What a change reaches beyond the records.
    struct Hooks {
        std::function<qint64()> now;                     // seconds
        std::function<void(const ChatThread&)> changed;  // seen marks, long polls, screens
        std::function<QString(const QString&)> fileOf;   // a thread's file by its id
        std::function<QCoro::Task<bool>(QString, QByteArray)> write;  // whole, atomic
    };

    explicit RoomStore(Hooks hooks) : hooks_(std::move(hooks)) {}

    // In load and creation order.
    const QList<ThreadPtr>& all() const { return threads_; }
    ThreadPtr find(const QString& id) const;

    void add(ThreadPtr thread) { threads_.append(std::move(thread)); }
    void remove(const QString& id);
    void removeIf(const std::function<bool(const ChatThread&)>& gone);
    void clear() { threads_.clear(); }

    // Changes a thread and writes it (the task ends once the file is written). A thread
    // no longer in the store is left alone (false).
    QCoro::Task<bool> edit(QString id, ThreadChange change = {});
    // The same for the record the caller holds, even when the list has let it go (a turn
    // writes into the thread it started with).
    QCoro::Task<> edit(ThreadPtr thread, ThreadChange change = {});
    // A change between writes (streamed text, live marks, approvals): told at once,
    // written with the thread's next edit.
    void editUnsaved(const ChatThread& thread, const ThreadChange& change = {});
    bool editUnsaved(const QString& id, const ThreadChange& change = {});

    // A change that is no news of its own (a title the host's copy brings back, a name a
    // step reads before the edit that follows): no seq, no update time, nobody told.
    void amend(const ChatThread& thread, const ThreadChange& change);

    // A message its writer goes on changing after it is added (a streamed answer, a bot's
    // reply), added as editUnsaved adds one. It carries a mark of its own (never 0) by
    // which the writer finds it again: its place is no name for it, since messages before
    // it may go meanwhile (a regenerate, a delete) and others take that place.
    quint64 appendMarked(const ChatThread& thread, ChatMessage message);
    // A change of that message, told at once (editUnsaved's way); false once it left the
    // thread, and then nothing is changed or told.
    bool editMessageUnsaved(const ChatThread& thread, quint64 mark, const MessageChange& change);
    // The same with nobody told (amend's way), written with the thread's next edit.
    bool amendMessage(const ChatThread& thread, quint64 mark, const MessageChange& change);

    // Writes a thread as it stands after a change that is no news of its own (a record just
    // made or filed, a backfilled host, a highlight): no seq, no update time, nobody told.
    // A thread whose id cannot name a file is changed but not written.
    QCoro::Task<> write(ThreadPtr thread, ThreadChange change = {});

  private:
    Hooks hooks_;
    QList<ThreadPtr> threads_;
    quint64 lastMark_ = 0;
};

}  // namespace vq::app
