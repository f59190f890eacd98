#include "util/signal_wait.h"

#include <QCoreApplication>
#include <QTimer>

#include <coroutine>
#include <memory>

namespace vq::app {

namespace {

// One wait. Whatever ends it first (a signal or the time limit) wins; everything after
// is ignored, so signals that fire several times before the waiter runs resume it once.
// The coroutine resumes from the event loop, never inside the emitting object's signal,
// which it may be about to destroy.
//
// The signal connection and the time limit hang off one context object: deleting it
// drops both at once, so nothing of an ended wait can fire later.
struct Wait {
    std::coroutine_handle<> handle;
    bool done = false;
    bool fired = false;
    std::unique_ptr<QObject> context = std::make_unique<QObject>();

    static void finish(const std::shared_ptr<Wait>& w, bool fired) {
        if (w->done) return;
        w->done = true;
        w->fired = fired;
        // Called from inside the context's own connections: delete it from the loop.
        w->context.release()->deleteLater();
        // Only the waiting coroutine keeps the wait: when it is gone by then, there is
        // nothing left to resume.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak = std::weak_ptr<Wait>(w)] {
                if (auto alive = weak.lock()) alive->handle.resume();
            },
            Qt::QueuedConnection);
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
        QObject::connect(source, &AnyOf::fired, wait->context.get(), [weak] {
            if (auto w = weak.lock()) Wait::finish(w, true);
        });
        QTimer::singleShot(timeout, wait->context.get(), [weak] {
            if (auto w = weak.lock()) Wait::finish(w, false);
        });
    }
    bool await_resume() const noexcept { return wait->fired; }
};

}  // namespace

QCoro::Task<bool> waitAny(AnyOf* w, std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
    WaitAwaiter waiting{w, timeout};
    co_return co_await std::move(waiting);
}

QCoro::Task<bool> processStarted(QProcess& p, std::chrono::milliseconds timeout) {
    if (p.state() == QProcess::Starting) {
        AnyOf any;
        QObject::connect(&p, &QProcess::started, &any, &AnyOf::fired);
        QObject::connect(&p, &QProcess::errorOccurred, &any, &AnyOf::fired);
        co_await waitAny(&any, timeout);
    }
    co_return p.state() == QProcess::Running;
}

QCoro::Task<bool> processFinished(QProcess& p, std::chrono::milliseconds timeout) {
    // It may have ended while its start was awaited: that counts.
    if (p.state() == QProcess::NotRunning) co_return p.error() != QProcess::FailedToStart;
    AnyOf any;
    QObject::connect(&p, &QProcess::finished, &any, &AnyOf::fired);
    const bool ended = co_await waitAny(&any, timeout);
    co_return ended;
}

}  // namespace vq::app
