#pragma once
// How much engine work this host takes on: a gate that bounds the engine turns running
// at once (resident turns and other devices' turns together; one-shot runs pass
// outside it), the engine time each guest key used in the last hour, the memory facts
// of the resident pool, and a watchdog whose notice the chat pane shows.
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "util/app_time.h"

namespace vq::app {

class TurnGate {
  public:
    // The machine's processors less one, but at least 2.
    static int defaultLimit();
    static int defaultLimitFor(int processors);

    explicit TurnGate(int limit = defaultLimit()) : limit_(limit) {}

    int limit() const { return limit_; }
    int running() const { return running_; }
    int waiting() const { return static_cast<int>(waiters_.size()); }

    // Waits for a slot, runs the action and frees the slot in every case; the action's
    // result or error is passed on.
    template <typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> action) {
        co_await acquire();
        try {
            if constexpr (std::is_void_v<T>) {
                co_await action();
                release();
                co_return;
            } else {
                T out = co_await action();
                release();
                co_return out;
            }
        } catch (...) {
            release();
            throw;
        }
    }

  private:
    struct Acquire {
        TurnGate& gate;
        bool await_ready() {
            if (gate.running_ < gate.limit_) {
                ++gate.running_;
                return true;
            }
            return false;
        }
        void await_suspend(std::coroutine_handle<> h) { gate.waiters_.push_back(h); }
        void await_resume() const noexcept {}
    };
    Acquire acquire() { return Acquire{*this}; }
    void release();

    int limit_;
    int running_ = 0;
    std::deque<std::coroutine_handle<>> waiters_;
    // Waiters resume from the event loop, never inside the releasing turn.
    QObject context_;
};

class UsageWindow {
  public:
    static constexpr qint64 kWindowMs = 3600 * 1000;
    struct Entry {
        qint64 startMs;
        qint64 durationMs;
    };
    void record(const QString& key, qint64 startMs, qint64 durationMs);
    QList<Entry> entries(const QString& key) const { return entries_.value(key); }
    qint64 total(const QString& key) const { return totals_.value(key); }

  private:
    QHash<QString, QList<Entry>> entries_;
    QHash<QString, qint64> totals_;
};

class HostLoad {
  public:
    explicit HostLoad(int limit = TurnGate::defaultLimit()) : gate(limit) {}
    TurnGate gate;
    UsageWindow usage;
    // "동시 실행 n/limit" and " · 대기 m" while turns wait.
    QString statusLine() const;
};

namespace SystemMemory {
// Physical memory in bytes.
std::optional<qint64> total();
// Free memory is not measured.
std::optional<qint64> available();
}  // namespace SystemMemory

enum class MemoryLevel { ok, low, critical };

class MemoryWatchdog {
  public:
    static constexpr qint64 kPeriodMs = 30000;
    explicit MemoryWatchdog(AppTime& time) : time_(time) {}
    void start();
    MemoryLevel check();
    MemoryLevel level() const { return level_; }
    std::optional<qint64> availableMb() const { return availableMb_; }
    std::optional<QString> notice() const;

  private:
    AppTime& time_;
    MemoryLevel level_ = MemoryLevel::ok;
    std::optional<qint64> availableMb_;
    std::unique_ptr<AppTimer> timer_;
    QObject context_;
};

}  // namespace vq::app
