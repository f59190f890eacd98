#pragma once
// The app side's one source of time: the wall clock, a monotonic clock, one-shot and
// repeating timers on the event loop, and sleeps for coroutines. Services take an
// AppTime& in their constructor instead of calling QDateTime or QTimer, so that tests
// run a 25 s long poll, a 30 s beat or a 60 s sweep in microseconds with ManualAppTime.
//
// Everything runs on the thread that owns the event loop; nothing here is thread-safe.
#include <QObject>
#include <QPointer>
#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>

#include <qcoro/qcorotask.h>

namespace vq::app {

// A scheduled call. Destroying the handle (or stop()) cancels it; a call whose context
// object is gone is skipped.
class AppTimer {
  public:
    virtual ~AppTimer() = default;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

class AppTime {
  public:
    virtual ~AppTime() = default;

    // Milliseconds since the Unix epoch.
    virtual qint64 nowMs() const = 0;
    // Whole Unix seconds, as records store them (rounded down, before 1970 too).
    qint64 nowSecs() const {
        const qint64 ms = nowMs();
        return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    }
    // Milliseconds on a clock that never steps back; only differences mean anything.
    virtual qint64 monotonicMs() const = 0;

    // Calls `fn` once, `ms` from now, on the event loop (never from inside this call).
    [[nodiscard]] virtual std::unique_ptr<AppTimer> after(qint64 ms, QObject* context,
                                                          std::function<void()> fn) = 0;
    // Calls `fn` every `ms` (at least 1) until the handle is stopped or dropped.
    [[nodiscard]] virtual std::unique_ptr<AppTimer> every(qint64 ms, QObject* context,
                                                          std::function<void()> fn) = 0;

    // Completes `ms` from now.
    QCoro::Task<> sleep(qint64 ms);

    // The real clocks and QTimer.
    static AppTime& system();
};

// Time that moves only when a test says so. advance() runs every timer that falls due
// in the span, in due order (ties in the order they were scheduled), with nowMs() at
// each timer's due time, then leaves the clock at the end of the span.
class ManualAppTime final : public AppTime {
  public:
    explicit ManualAppTime(qint64 startMs = 1'700'000'000'000);

    qint64 nowMs() const override { return wall_; }
    qint64 monotonicMs() const override { return mono_; }
    std::unique_ptr<AppTimer> after(qint64 ms, QObject* context, std::function<void()> fn) override;
    std::unique_ptr<AppTimer> every(qint64 ms, QObject* context, std::function<void()> fn) override;

    void advance(qint64 ms);
    // Sets the wall clock without firing anything (a clock step); monotonic time stays.
    void setWallMs(qint64 ms);
    // Timers waiting to fire.
    int pendingTimers() const { return static_cast<int>(entries_.size()); }

  private:
    struct Entry {
        qint64 due;     // monotonic
        qint64 period;  // 0: once
        QPointer<QObject> context;
        bool hasContext;
        std::function<void()> fn;
    };
    class Handle;
    friend class Handle;

    quint64 schedule(qint64 ms, qint64 period, QObject* context, std::function<void()> fn);
    void cancel(quint64 id);
    bool scheduled(quint64 id) const { return entries_.count(id) != 0; }

    qint64 mono_ = 0;
    qint64 wall_;
    quint64 nextId_ = 1;
    // By id, which is also the order of scheduling.
    std::map<quint64, Entry> entries_;
};

}  // namespace vq::app
