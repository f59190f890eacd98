#pragma once
// A value that arrives once (a turn's end, a control response, a codex reply), and the
// wait for it with a limit on the injected clock.
//
// The waiter resumes on a later turn of the event loop, never inside the call that set
// the value: that call is often a process's output or exit handler, and the waiter may
// go on to drop the very engine whose handler is still on the stack.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <coroutine>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "util/app_time.h"

namespace vq::app {

template <typename T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
  public:
    // False when a value (or the end of the wait) came first.
    bool set(T value) {
        if (done_) return false;
        value_ = std::move(value);
        finish();
        return true;
    }
    // Ends the wait without a value.
    void expire() {
        if (!done_) finish();
    }
    bool done() const { return done_; }
    const std::optional<T>& value() const { return value_; }

    // The awaiter holds the shot by pointer: the coroutine machinery may copy it.
    struct Awaiter {
        std::shared_ptr<OneShot> shot;
        bool await_ready() const noexcept { return shot->done_; }
        void await_suspend(std::coroutine_handle<> h) noexcept { shot->waiter_ = h; }
        std::optional<T> await_resume() const { return shot->value_; }
    };
    Awaiter operator co_await() { return Awaiter{this->shared_from_this()}; }

  private:
    void finish() {
        done_ = true;
        if (!waiter_) return;
        auto self = this->shared_from_this();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self->resumed_ || !self->waiter_) return;
                self->resumed_ = true;
                self->waiter_.resume();
            },
            Qt::QueuedConnection);
    }

    bool done_ = false;
    bool resumed_ = false;
    std::optional<T> value_;
    std::coroutine_handle<> waiter_;
};

// The value, or none when `ms` of `time` passed first (no limit without `ms`).
template <typename T>
QCoro::Task<std::optional<T>> waitShot(std::shared_ptr<OneShot<T>> shot, AppTime& time,
                                       std::optional<qint64> ms, QObject* context) {
    if (shot->done()) co_return shot->value();
    std::unique_ptr<AppTimer> timer;
    if (ms) {
        std::weak_ptr<OneShot<T>> weak = shot;
        timer = time.after(*ms, context, [weak] {
            if (auto s = weak.lock()) s->expire();
        });
    }
    co_return co_await *shot;
}

}  // namespace vq::app
