#pragma once
// Background jobs: long commands an AI starts through the launcher "xiljob.sh" in the
// chat directory, so that its turn can end while the command runs.
//
// Flow of one job:
//   1. The AI runs `bash xiljob.sh --label … --thread … --command …`; the launcher makes
//      "bg_jobs/<id>/" (job.json, label.txt, run.sh) and starts run.sh in a session of
//      its own under nohup, with out.log and err.log kept apart, then returns at once.
//   2. run.sh runs the command under `timeout` (the app's job limit) and writes
//      done.json {"exit":n,"endedAt":t} when it ends.
//   3. The host's job watch scans the directories every 5 s (BgJobStore::scan), posts
//      the start and the end into the thread and wakes the AI for a follow-up turn.
//
// Everything here reads and writes files only; the watch (bg_job_watch.h) does the
// posting. Texts the thread shows are built here as pure functions.
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace vq::app {

// One scanned job.
struct BgJob {
    QString id;
    QString dir;
    QString thread;
    QString label;
    qint64 pid = 0;
    qint64 startedAt = 0;
    std::optional<qint64> exit;
    std::optional<qint64> endedAt;
    bool lost = false;

    bool running() const { return !endedAt && !lost; }
    QString outLog() const { return dir + QStringLiteral("/out.log"); }
    QString errLog() const { return dir + QStringLiteral("/err.log"); }
    // The run time in Korean units ("59초", "2분", "2분 5초").
    QString durationText(qint64 now) const;
};

// What "job.json" says; none when it does not decode (a leading BOM is dropped).
struct BgJobRecord {
    QString thread;
    qint64 pid = 0;
    qint64 startedAt = 0;
};
std::optional<BgJobRecord> readBgJobJson(const QByteArray& bytes);
// What "done.json" says; none when it does not decode. A missing "endedAt" is none here.
struct BgDoneRecord {
    std::optional<qint64> exit;
    std::optional<qint64> endedAt;
};
std::optional<BgDoneRecord> readBgDoneJson(const QByteArray& bytes);

class BgJobStore {
  public:
    // The default limit of one job's run time (seconds).
    static constexpr qint64 kDefaultLimitSecs = 24 * 3600;
    static constexpr qint64 kSweepAgeSecs = 604'800;

    // Whether a process still runs; the default asks the kernel (kill 0, EPERM alive,
    // a zombie dead).
    using Probe = std::function<bool(qint64 pid)>;
    explicit BgJobStore(Probe probe = {});

    static QString launcherPath(const QString& dir) { return dir + QStringLiteral("/xiljob.sh"); }
    static QString jobsDir(const QString& dir) { return dir + QStringLiteral("/bg_jobs"); }
    // The launcher's whole text; `limitSecs` bounds every job it starts.
    static QByteArray launcherScript(qint64 limitSecs);
    // Makes "bg_jobs" and writes the launcher (0700) unless it already holds this text.
    // False when it could not.
    static bool installLaunchers(const QString& dir, qint64 limitSecs = kDefaultLimitSecs);
    // The prompt paragraph telling the AI about the launcher.
    static QString promptBlock(const QString& dir, const QString& threadId);

    // The jobs, oldest start first. Jobs without done.json are probed once they are
    // older than 10 s; one found dead twice, 5 s or more apart, is lost.
    QList<BgJob> scan(const QString& dir, qint64 now);
    // Deletes job directories last modified more than 7 days before `now`.
    static void sweep(const QString& dir, qint64 now);
    // The last `maxBytes` of a log as trimmed text ("…" first when cut); "" when none.
    static QString tail(const QString& file, qint64 maxBytes);
    // Labels of the thread's jobs without done.json, in listing order.
    static QStringList runningLabels(const QString& dir, const QString& threadId);

    static bool processAlive(qint64 pid);

  private:
    Probe probe_;
    // Job id → when it was first found not alive (not stored).
    QHash<QString, qint64> firstDead_;
};

// ---- the texts a thread shows

QString bgStartText(const BgJob& job);
// The end of a job with the tails of its logs and their paths.
QString bgDoneText(const BgJob& job, qint64 now);
// The input of the follow-up turn.
QString bgFollowUpInput(const BgJob& job);
// The note after a stop when detached jobs keep running.
QString bgDetachedNote(const QStringList& labels);

}  // namespace vq::app
