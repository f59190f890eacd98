#pragma once
// Work a service starts without waiting for it (a tick, a push, a report), owned by the
// service: each piece is counted while it runs, a failure that ends it is logged under
// the service's name (throttled when the same failure repeats), and settle() waits until
// every piece has ended. The service ends its work itself before it goes (settle(), or
// drain() first thing in its destructor, while all of it is still there), so no piece
// resumes into a service that is gone; the scope's own destructor waits for nothing and
// runs no slots, it only says what was still running.
//
//   class Service {
//       ~Service() { timer_.reset(); tasks_.drain(TaskScope::kDrainLimit); }
//       TaskScope tasks_{QStringLiteral("service"), time, logLine};  // last member: goes first
//       void poke() { tasks_.start(work()); }
//   };
//
// Everything runs on the event loop's thread.
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <qcoro/qcorotask.h>

#include "util/app_time.h"
#include "util/signal_wait.h"

namespace vq::app {

// A log of failures that says each one once per window: a repeat within `windowMs` of
// the first is counted, and the count rides on the next line of that text after the
// window ("... (12 more like it)"), or, when another line comes first, on its first
// line said again then: no count is lost, and a flood of one line leaves one line a
// window.
class ThrottledLog {
  public:
    using Sink = std::function<void(const QString&)>;
    ThrottledLog(AppTime& time, Sink sink, qint64 windowMs = 60'000);

    void log(const QString& line);
    // The same for lines that differ in what they quote (a room, a size): repeats are
    // those of one `key`, and the line said is the first of a window's.
    void log(const QString& key, const QString& line);

  private:
    static QString withCount(const QString& line, int more);
    struct Seen {
        qint64 at = 0;
        int suppressed = 0;
        QString line;  // the first of its window
    };
    AppTime& time_;
    Sink sink_;
    qint64 windowMs_;
    std::map<QString, Seen> seen_;
};

class TaskScope {
  public:
    TaskScope(QString owner, AppTime& time, ThrottledLog::Sink log);
    // Waits for nothing: a piece still running is logged and from then on reaches only
    // what it shares with the scope (its count and its log).
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    static constexpr std::chrono::milliseconds kDrainLimit{30'000};

    // Runs `task` to its end without waiting for it; a failure is logged as
    // "<owner>: <what>".
    void start(QCoro::Task<> task);
    int pending() const { return state_->pending; }
    // Fires whenever a piece of work has ended.
    AnyOf& ended() { return state_->ended; }
    // Until nothing started here runs any more.
    QCoro::Task<> settle();
    // The same on a local event loop, for the owner's end while the owner is still whole;
    // false when `limit` passed first.
    bool drain(std::chrono::milliseconds limit);

  private:
    // Shared with the pieces in flight: a piece that ends after a drain gave up still
    // finds its count and its log.
    struct State {
        State(QString o, AppTime& time, ThrottledLog::Sink sink)
            : owner(std::move(o)), log(time, std::move(sink)) {}
        QString owner;
        ThrottledLog log;
        int pending = 0;
        AnyOf ended;
    };
    std::shared_ptr<State> state_;
};

}  // namespace vq::app
