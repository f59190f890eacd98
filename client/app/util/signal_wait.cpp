#include "util/signal_wait.h"

#include <QTimer>

#include <coroutine>
#include <memory>

namespace vq::app {

namespace {

// One wait. Whatever ends it first (a signal or the timer) wins; everything after is
// ignored, so signals that fire several times before the waiter runs resume it once.
// The coroutine resumes from the event loop, never inside the emitting object's signal,
// which it may be about to destroy.
struct Wait {
    std::coroutine_handle<> handle;
    bool done = false;
    bool fired = false;
    QMetaObject::Connection conn;
    std::unique_ptr<QTimer> timer;

    static void finish(const std::shared_ptr<Wait>& w, bool fired) {
        if (w->done) return;
        w->done = true;
        w->fired = fired;
        QObject::disconnect(w->conn);
        if (w->timer) w->timer.release()->deleteLater();
        QTimer::singleShot(0, [w] { w->handle.resume(); });
    }
};

struct WaitAwaiter {
    AnyOf* source;
    std::chrono::milliseconds timeout;
    std::shared_ptr<Wait> wait = std::make_shared<Wait>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        wait->handle = h;
        std::weak_ptr<Wait> weak = wait;
        wait->conn = QObject::connect(source, &AnyOf::fired, [weak] {
            if (auto w = weak.lock()) Wait::finish(w, true);
        });
        wait->timer = std::make_unique<QTimer>();
        wait->timer->setSingleShot(true);
        QObject::connect(wait->timer.get(), &QTimer::timeout, [weak] {
            if (auto w = weak.lock()) Wait::finish(w, false);
        });
        wait->timer->start(timeout);
    }
    bool await_resume() const noexcept { return wait->fired; }
};

}  // namespace

QCoro::Task<bool> waitAny(AnyOf* w, std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
    co_return co_await WaitAwaiter{w, timeout};
}

}  // namespace vq::app
