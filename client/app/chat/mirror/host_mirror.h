#pragma once
// HostMirror: a client device following the account's host (and a guest room's host):
// the thread list every 2 s, the open thread through a long poll, the outbox of
// messages written while the host could not be reached, the messages a host did not
// take (kept for the user), and read reports; the replicas shown while the host is away
// are its MirrorReplicas. The threads stay the store's.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "chat/mirror/mirror_replicas.h"

class QObject;

namespace vq::app {

class AppTimer;
class BusyLedger;
class WakeUp;

// A message of the outbox, or one a host did not take, as its sender wrote it.
ChatMessage writtenMessage(const OutboxEntry& e);

class HostMirror {
  public:
    HostMirror(RoomStore& store, BusyLedger& turns, AppTime& time, QObject* context,
               MirrorHooks hooks);
    ~HostMirror();

    void start();
    void stop();
    bool running() const { return pollTimer_ != nullptr; }
    // The owner's work ended: no poll, watch or report starts again.
    void end();
    // Drops what belonged to the store being left.
    void clear();
    // Moves whenever the threads stop belonging to the host a call was sent to; an
    // answer that comes back to another epoch is dropped.
    int epoch() const { return epoch_; }
    void leaveHost() { ++epoch_; }
    QCoro::Task<> pollOnce();
    QCoro::Task<> fetchList();
    void startWatch();
    // The host of guest room `id` answered the rooms' poll: a watch that rests while the
    // host refuses the room asks again.
    void roomServed(const QString& id);
    QCoro::Task<> fetchThread(QString id);
    void applyThread(const Json& json);
    // A copy of thread `id` as its host's answer brought it. The same bytes as the copy
    // applied last, with nothing changed here since, replace nothing and write nothing;
    // another copy is read off the event loop, then applied. Whether it was applied;
    // throws HostCallError (decode) or json::FieldError for one that does not read. A copy
    // no longer `wanted` once read (the thread was left meanwhile) is dropped.
    QCoro::Task<bool> takeCopy(QString id, QByteArray bytes, std::function<bool()> wanted = {});
    const QString& engineLabel() const { return engineLabel_; }
    std::optional<QString> engineId() const { return engineId_; }

    const QList<OutboxEntry>& outbox() const { return outbox_; }
    void restoreOutbox(QList<OutboxEntry> entries) { outbox_ = std::move(entries); }
    QCoro::Task<> queue(OutboxEntry entry);
    QCoro::Task<> flushOutbox();
    int pendingMessageCount() const;

    // Messages a host did not take: each stays in its thread, marked not sent with why,
    // through every copy of the thread from the host and across restarts, until the user
    // sends it again or takes it back, or the host's copy holds it after all.
    const QList<OutboxEntry>& unsent() const { return unsent_; }
    void restoreUnsent(QList<OutboxEntry> entries) { unsent_ = std::move(entries); }
    // Keeps `entry` (its `refused` says why), in place of one of the same message.
    QCoro::Task<> keepUnsent(OutboxEntry entry);
    // The kept message of `threadId` under `cid`, no longer kept (none: not kept). With
    // `onDisk` false the file still holds it until `saveUnsent` (a message sent again
    // stays kept there until its host answered: the app may end before).
    std::optional<OutboxEntry> takeUnsent(const QString& threadId, const QString& cid,
                                          bool onDisk = true);
    // Writes the kept messages as they stand.
    QCoro::Task<> saveUnsent();
    // Shows the kept messages in the store's threads that do not show them yet (after
    // loading, or a replica standing in for the host's copy).
    void showUnsent();

    void reportRead(const ChatThread& thread);
    void noteOpened(const QString& id) { opened_.insert(id); }

    MirrorReplicas& replicas() { return replicas_; }
    const MirrorReplicas& replicas() const { return replicas_; }

  private:
    // A host's answer as a worker read it: the same as the copy applied last, or the
    // copy and its thread (or why it does not read).
    struct ReadCopy {
        QByteArray digest;
        bool same = false;
        std::shared_ptr<const Json> json;
        std::shared_ptr<ChatThread> thread;
        std::exception_ptr error;
    };
    // Runs in a worker: touches nothing but its arguments.
    static ReadCopy readOffLoop(const QByteArray& bytes, const QByteArray& known);
    // What the copy applied last was and made of a thread here: while its record stands
    // as it was left and the messages merged into it are the same, that copy again
    // changes nothing.
    struct AppliedCopy {
        QByteArray digest;
        std::weak_ptr<const ChatThread> record;
        qint64 seq = 0;
        qsizetype messages = 0;
        QString merged;
    };
    QCoro::Task<ReadCopy> readCopy(QString id, QByteArray bytes);
    bool standsAsApplied(const QString& id) const;
    // The outbox's and the kept messages of `id`, and its binding: what a copy takes in
    // besides the host's.
    QString mergedInto(const QString& id) const;
    void applyParsed(std::shared_ptr<const Json> json, std::shared_ptr<ChatThread> remote);
    QCoro::Task<> watchLoop(QString id, int generation);
    // Whether guest room `id` is one its host refuses (the rooms' poll marked it).
    bool refusedGuestRoom(const QString& id) const;
    int nextWatchGeneration();
    bool mergeList(const Json& answer, int epoch, bool fetch);
    void takeLiveMarks(const QString& id, const Json& json);
    void removeOutboxEntry(const QString& threadId, const QString& cid);
    QCoro::Task<> saveOutbox();
    // Writes `entries` as the store folder's file `name` (the outbox, the kept messages).
    QCoro::Task<bool> writeEntries(const QString& name, const QList<OutboxEntry>& entries);
    void sendReadReports();
    QCoro::Task<> sendReadReport(QString id, qint64 count, Json body);

    RoomStore& store_;
    BusyLedger& turns_;
    AppTime& time_;
    QObject* context_;
    MirrorHooks hooks_;
    MirrorReplicas replicas_;

    std::unique_ptr<AppTimer> pollTimer_;
    bool ended_ = false;
    bool polling_ = false;
    bool flushing_ = false;
    int epoch_ = 0;
    int watchGeneration_ = 0;
    QList<std::shared_ptr<WakeUp>> watchPauses_;
    // The guest room whose watch rests until its host serves it again (empty: none), and
    // the rest that ends when it does.
    QString restingRoom_;
    std::shared_ptr<WakeUp> restingWatch_;
    QList<OutboxEntry> outbox_;
    QList<OutboxEntry> unsent_;
    std::optional<QString> engineId_;
    QString engineLabel_;
    QHash<QString, AppliedCopy> applied_;
    // Copies in the order they came, and the one each thread shows.
    quint64 copies_ = 0;
    QHash<QString, quint64> standing_;

    // Read counts reported in this run, those waiting for the next report, the threads
    // opened since their last report.
    QHash<QString, qint64> reported_;
    QSet<QString> pendingReports_;
    std::unique_ptr<AppTimer> reportTimer_;
    QSet<QString> opened_;
};

}  // namespace vq::app
