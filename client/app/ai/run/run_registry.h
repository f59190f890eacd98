#pragma once
// The runs in flight by run key (a thread id, "thread#suffix" or "dispatch-thread#suffix"):
// engine processes, the HTTP exchanges of remote runs, and the keys a user stopped.
// A stop marks the key and ends what runs under it; the run itself then sees the mark
// and reports a stop instead of a failure.
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>

#include <optional>

class QNetworkReply;

namespace vq::app {

class EngineProcess;

class RunRegistry {
  public:
    void addProcess(const QString& key, EngineProcess* p);
    void removeProcess(const QString& key, EngineProcess* p);
    void addClient(const QString& key, QNetworkReply* r);
    void removeClient(const QString& key, QNetworkReply* r);
    EngineProcess* process(const QString& key) const;
    bool isRunning(const QString& key) const;

    // Stops whatever runs under the key: the process and all it started, the open
    // exchange closed. False (and nothing marked) when nothing runs under it, so a late
    // stop never marks the next run.
    bool stopRun(const QString& key);
    // The same for every key that starts with `prefix`; answers how many it stopped.
    int stopPrefixed(const QString& prefix);
    // Whether the key was stopped; the mark goes with the answer.
    bool takeStopped(const QString& key);
    bool isStopped(const QString& key) const { return stopped_.contains(key); }

    // The app is stopping: everything running is stopped as above, and no run starts
    // any more (a run asked for answers as stopped at once). Answers how many it cut.
    int close();
    bool closed() const { return closed_; }

  private:
    QHash<QString, QPointer<EngineProcess>> processes_;
    QHash<QString, QPointer<QNetworkReply>> clients_;
    QSet<QString> stopped_;
    bool closed_ = false;
};

// The thread a run key belongs to.
std::optional<QString> threadOfCancelKey(const std::optional<QString>& key);

}  // namespace vq::app
