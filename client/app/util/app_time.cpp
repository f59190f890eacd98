#include "util/app_time.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <limits>

namespace vq::app {

namespace {

// The QTimer is let go with deleteLater: the call it makes may end the coroutine that
// owns this handle, so the handle can die inside the timer's own timeout.
class QtTimerHandle final : public AppTimer {
  public:
    QtTimerHandle(qint64 ms, bool repeat, QObject* context, std::function<void()> fn)
        : timer_(new QTimer), hasContext_(context != nullptr), context_(context) {
        timer_->setSingleShot(!repeat);
        timer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer_, &QTimer::timeout, timer_, [this, fn = std::move(fn)] {
            if (hasContext_ && context_.isNull()) {
                timer_->stop();
                return;
            }
            fn();
        });
        timer_->start(static_cast<int>(
            std::clamp<qint64>(ms, repeat ? 1 : 0, std::numeric_limits<int>::max())));
    }
    ~QtTimerHandle() override {
        timer_->stop();
        QObject::disconnect(timer_, nullptr, nullptr, nullptr);
        timer_->deleteLater();
    }
    void stop() override { timer_->stop(); }
    bool isActive() const override { return timer_->isActive(); }

  private:
    QTimer* timer_;
    bool hasContext_;
    QPointer<QObject> context_;
};

class SystemAppTime final : public AppTime {
  public:
    SystemAppTime() { mono_.start(); }
    qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    qint64 monotonicMs() const override { return mono_.elapsed(); }
    std::unique_ptr<AppTimer> after(qint64 ms, QObject* context,
                                    std::function<void()> fn) override {
        return std::make_unique<QtTimerHandle>(ms, false, context, std::move(fn));
    }
    std::unique_ptr<AppTimer> every(qint64 ms, QObject* context,
                                    std::function<void()> fn) override {
        return std::make_unique<QtTimerHandle>(ms, true, context, std::move(fn));
    }

  private:
    QElapsedTimer mono_;
};

}  // namespace

// Outside the anonymous namespace: it lives in a coroutine frame of external linkage.
namespace detail {

struct SleepAwaiter {
    AppTime& time;
    qint64 ms;
    std::unique_ptr<AppTimer> timer;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        timer = time.after(ms, nullptr, [waiting] { waiting.resume(); });
    }
    void await_resume() const noexcept {}
};

}  // namespace detail

QCoro::Task<> AppTime::sleep(qint64 ms) {
    detail::SleepAwaiter sleeping{*this, ms, nullptr};
    co_await std::move(sleeping);
}

AppTime& AppTime::system() {
    static SystemAppTime time;
    return time;
}

// ---- ManualAppTime

class ManualAppTime::Handle final : public AppTimer {
  public:
    Handle(ManualAppTime* owner, quint64 id) : owner_(owner), id_(id) {}
    ~Handle() override { stop(); }
    void stop() override { owner_->cancel(id_); }
    bool isActive() const override { return owner_->scheduled(id_); }

  private:
    ManualAppTime* owner_;
    quint64 id_;
};

ManualAppTime::ManualAppTime(qint64 startMs) : wall_(startMs) {}

quint64 ManualAppTime::schedule(qint64 ms, qint64 period, QObject* context,
                                std::function<void()> fn) {
    const quint64 id = nextId_++;
    entries_.emplace(id, Entry{mono_ + std::max<qint64>(ms, 0), period, QPointer<QObject>(context),
                               context != nullptr, std::move(fn)});
    return id;
}

void ManualAppTime::cancel(quint64 id) {
    entries_.erase(id);
}

std::unique_ptr<AppTimer> ManualAppTime::after(qint64 ms, QObject* context,
                                               std::function<void()> fn) {
    return std::make_unique<Handle>(this, schedule(ms, 0, context, std::move(fn)));
}

std::unique_ptr<AppTimer> ManualAppTime::every(qint64 ms, QObject* context,
                                               std::function<void()> fn) {
    const qint64 period = std::max<qint64>(ms, 1);
    return std::make_unique<Handle>(this, schedule(period, period, context, std::move(fn)));
}

void ManualAppTime::advance(qint64 ms) {
    const qint64 end = mono_ + std::max<qint64>(ms, 0);
    for (;;) {
        // The earliest due entry; among equals the first scheduled (lowest id).
        auto next = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.due <= end &&
                (next == entries_.end() || it->second.due < next->second.due))
                next = it;
        }
        if (next == entries_.end()) break;
        wall_ += next->second.due - mono_;
        mono_ = next->second.due;
        if (next->second.hasContext && next->second.context.isNull()) {
            entries_.erase(next);
            continue;
        }
        // Copy out: the call may cancel or schedule timers, or destroy this entry's handle.
        auto fn = next->second.fn;
        if (next->second.period > 0)
            next->second.due += next->second.period;
        else
            entries_.erase(next);
        fn();
    }
    wall_ += end - mono_;
    mono_ = end;
}

void ManualAppTime::setWallMs(qint64 ms) {
    wall_ = ms;
}

}  // namespace vq::app
