#pragma once
// Waiting in a coroutine for whichever of several signals comes first: connect each
// to fired(), then co_await waitAny(). Single-threaded: nothing can fire between a
// check of the state and the wait that follows it.
#include <QObject>
#include <QProcess>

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

// Waiting for a process we started. QCoro's own process waits are coroutines compiled into
// its shared library (by the distribution's g++); a coroutine of one compiler's build is not
// safe to await from code another compiler built (the frames differ), and the checking
// build of the app is compiled by clang. These run on waitAny, in our own build.
// True once `p` runs; false when it failed to start or `timeout` passed first.
QCoro::Task<bool> processStarted(QProcess& p, std::chrono::milliseconds timeout);
// True once `p`, a process that was started, has ended (exited or crashed), also when that
// was before the call; false when it failed to start or `timeout` passed first.
QCoro::Task<bool> processFinished(QProcess& p, std::chrono::milliseconds timeout);

}  // namespace vq::app
