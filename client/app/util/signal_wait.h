#pragma once
// Waiting in a coroutine for whichever of several signals comes first: connect each
// to fired(), then co_await waitAny(). Single-threaded: nothing can fire between a
// check of the state and the wait that follows it.
#include <QObject>

#include <chrono>

#include <qcoro/qcorotask.h>

namespace vq::app {

class AnyOf : public QObject {
    Q_OBJECT
  signals:
    void fired();
};

// True when a signal fired, false when `timeout` passed first.
QCoro::Task<bool> waitAny(AnyOf* w, std::chrono::milliseconds timeout);

}  // namespace vq::app
