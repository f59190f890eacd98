#pragma once
// The attachments moving between this device and a room host, and what this device
// remembers of the files it moved: the list the chat pane shows (its change notices at
// most one per 200 ms while bytes move, the last one trailing), the download cache, the
// downloads in flight that later askers join, and the files /upload stored for a room in
// this run.
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>

#include "chat/chat_hooks.h"
#include "chat/wake_up.h"

class QObject;

namespace vq::app {

class AppTime;
class AppTimer;

class AttachmentTransfers {
  public:
    // A download that several askers wait for: one fetch, one result.
    struct Inflight {
        QList<std::shared_ptr<WakeUp>> waiters;
        std::optional<QString> result;
    };

    // `changed` tells the screens; `context` owns the trailing notice's timer.
    AttachmentTransfers(AppTime& time, QObject* context, std::function<void()> changed);
    ~AttachmentTransfers();

    const QList<std::shared_ptr<AttachmentTransfer>>& all() const { return list_; }
    QList<std::shared_ptr<AttachmentTransfer>> forThread(const QString& threadId) const;
    void start(const std::shared_ptr<AttachmentTransfer>& transfer);
    // Gone from the list: done, cancelled or dismissed.
    void end(const std::shared_ptr<AttachmentTransfer>& transfer);
    void endThread(const QString& threadId);
    // Bytes moved: a notice now, or one trailing the last of a quick run.
    void tick();
    void notify() { changed_(); }
    // A running transfer stops at its next check; a failed one is dismissed.
    void cancel(const QString& id);
    // The last transfer with `id` that can be retried, taken off the list.
    std::function<QCoro::Task<>()> takeRetry(const QString& id);

    // attachment string → the cached file
    QHash<QString, QString> cache;
    QHash<QString, std::shared_ptr<Inflight>> inflight;
    // room + "\n" + path → the file /upload stored there (device, inode)
    QHash<QString, QPair<dev_t, ino_t>> uploaded;

  private:
    AppTime& time_;
    QObject* context_;
    std::function<void()> changed_;
    QList<std::shared_ptr<AttachmentTransfer>> list_;
    std::unique_ptr<AppTimer> trailTimer_;
    std::optional<qint64> lastNoticeMs_;
};

}  // namespace vq::app
