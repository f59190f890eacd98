#pragma once
// BgJobWatcher: the host's side of background jobs. Every 5 s it scans the chat
// directory's jobs and, per job whose thread is held here, in scan order:
//   a. live mark (or a job beat to the room's host for a guest-bound room)
//   b. start not announced → "⏳ …" posted
//   c. running → next job
//   d. end not announced → the end text with the logs' tails posted
//   e. follow-up not started and the thread idle → a follow-up AI turn, awaited; its
//      answer goes on to an open room order of the thread
// then it sweeps week-old job directories. Three flags per job in
// "bg_jobs_state.json" only move from false to true, so neither a later tick nor a
// restart repeats a post or a follow-up.
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "ai/jobs/bg_job_store.h"
#include "ai/jobs/jobs_host.h"
#include "chat/chat_records.h"
#include "util/task_scope.h"

namespace vq::app {

class AppTime;
class AppTimer;
class AiRooms;

class BgJobWatcher : public QObject {
    Q_OBJECT
  public:
    struct Options {
        // The time limit the launcher gives every job.
        qint64 jobLimitSecs = BgJobStore::kDefaultLimitSecs;
        BgJobStore::Probe probe;
    };
    BgJobWatcher(AppTime& time, AiRooms& rooms, JobsHost& host, Options options);
    BgJobWatcher(AppTime& time, AiRooms& rooms, JobsHost& host)
        : BgJobWatcher(time, rooms, host, Options{}) {}
    ~BgJobWatcher() override;

    // Installs the launcher and starts the 5 s tick; a second call does nothing.
    void startBgJobWatch();
    bool watching() const { return timer_ != nullptr; }
    // One pass; skipped on a client device and while a pass runs.
    QCoro::Task<> bgJobTick();
    // Whether a job of the thread started at or after `since` still runs.
    bool hasLiveBgJob(const QString& threadId, qint64 since);
    // After a stop: tells the thread which detached jobs keep running.
    QCoro::Task<> noteDetachedJobs(QString threadId);
    // Waits for the work started without waiting.
    QCoro::Task<> settle() { co_await tasks_.settle(); }

    const QHash<QString, BgJobWatch>& watches() const { return watch_; }

  private:
    QString bgJobsFile() const;
    void loadBgJobs();
    QCoro::Task<> saveBgJobs();
    QCoro::Task<> postBotMessage(ThreadPtr thread, QString text);
    QCoro::Task<> sendJobBeat(ThreadPtr thread, BgJob job, bool live);
    QCoro::Task<> bgFollowUpTurn(ThreadPtr thread, BgJob job);
    void markLive(const ChatThread& thread, const BgJob& job);

    AppTime& time_;
    AiRooms& rooms_;
    JobsHost& host_;
    Options opt_;
    BgJobStore store_;
    std::unique_ptr<AppTimer> timer_;
    bool running_ = false;
    bool loaded_ = false;
    QString loadedFrom_;
    QHash<QString, BgJobWatch> watch_;
    TaskScope tasks_;
};

}  // namespace vq::app
