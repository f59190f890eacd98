#pragma once
// The resident engines of one chat store, one per thread (or guest key): at most `cap`
// of them, the cap set by the machine's memory (one engine per 600 MiB above 500 MiB,
// at least 2). Adding past the cap closes the engine idle the longest; when every
// engine is in a turn the pool grows instead. A sweep every 60 s closes engines idle
// for 30 minutes and stops once the pool is empty. While the machine says its memory is
// too low, no new engine is let in (ResidentMemoryLow); the running ones go on.
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ai/engines/resident_engine.h"
#include "util/app_time.h"

namespace vq::app {

class ResidentPool {
  public:
    using KillFn = ResidentEngine::KillFn;
    using LogFn = std::function<void(const QString&)>;
    // Whether memory is too low for another engine.
    using MemoryLowFn = std::function<bool()>;

    static constexpr qint64 kSweepMs = 60'000;
    static constexpr qint64 kIdleMs = 30 * 60'000;
    static constexpr qint64 kIdleMinutes = kIdleMs / 60'000;

    // `memoryBytes`: the machine's physical memory (none when it cannot be read).
    ResidentPool(AppTime& time, LogFn log, std::optional<qint64> memoryBytes);
    // Whatever is still in the pool dies with it (process groups killed).
    ~ResidentPool();
    ResidentPool(const ResidentPool&) = delete;
    ResidentPool& operator=(const ResidentPool&) = delete;

    static int capForRam(std::optional<qint64> memoryBytes);
    int cap() const { return cap_; }
    void setMemoryLow(MemoryLowFn memoryLow) { memoryLow_ = std::move(memoryLow); }
    // Before a new engine starts: throws ResidentMemoryLow while memory is too low.
    void admit() const;

    // The live engine of the key, or none; a dead one found there is taken out first.
    std::shared_ptr<ResidentEngine> get(const QString& key);
    // Adds the engine under its thread id, replacing and evicting as needed.
    void put(std::shared_ptr<ResidentEngine> engine, KillFn kill);
    // Takes the key's engine out and closes it (nothing without one).
    QCoro::Task<> drop(QString key, KillFn kill, bool force = false);
    // Empties the pool, closing the engines one after another.
    QCoro::Task<> dropAll(KillFn kill, bool force = false);
    int length() const { return static_cast<int>(engines_.size()); }
    // The engines by key, for status lines.
    QList<std::shared_ptr<ResidentEngine>> engines() const { return engines_.values(); }
    bool sweeping() const { return sweep_ != nullptr; }

  private:
    void sweep();
    static void closeDetached(std::shared_ptr<ResidentEngine> engine, KillFn kill, bool force);

    AppTime& time_;
    LogFn log_;
    int cap_;
    MemoryLowFn memoryLow_;
    QMap<QString, std::shared_ptr<ResidentEngine>> engines_;
    KillFn sweepKill_;
    std::unique_ptr<AppTimer> sweep_;
    QObject context_;
};

}  // namespace vq::app
