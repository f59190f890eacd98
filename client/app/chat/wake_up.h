#pragma once
// A wake-up is a one-shot event a coroutine waits on; firing it resumes the
// waiter on a later turn of the event loop, never inside the call that fired it, so the
// firing code finishes its own change first.
#include <QObject>

#include <QString>

#include <coroutine>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace vq::app {

class AppTime;

class WakeUp : public std::enable_shared_from_this<WakeUp> {
  public:
    // Resumes the waiter (once); later calls do nothing.
    void fire();
    bool fired() const { return fired_; }

    // The awaiter holds the wake-up by pointer: the coroutine machinery may copy it.
    struct Awaiter {
        std::shared_ptr<WakeUp> w;
        bool await_ready() const noexcept { return w->fired_; }
        void await_suspend(std::coroutine_handle<> h) noexcept { w->waiter_ = h; }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() { return Awaiter{shared_from_this()}; }

  private:
    bool fired_ = false;
    bool resumed_ = false;
    std::coroutine_handle<> waiter_;
};

// Waits until `w` fires or `ms` of `time` pass; true when it fired.
QCoro::Task<bool> waitFor(std::shared_ptr<WakeUp> w, AppTime& time, qint64 ms, QObject* context);

}  // namespace vq::app
