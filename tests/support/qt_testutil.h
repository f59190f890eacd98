#pragma once
// Waiting on the Qt event loop in tests: conditions are polled while events run, with
// generous limits, so nothing depends on wall-clock luck.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace vq::test {

// Runs the event loop until `cond` holds or `limitMs` passes.
bool qtWaitFor(const std::function<bool()>& cond, int limitMs = 20000);

// Runs the event loop until the task ends and returns its result. The task runs on
// this thread's event loop like any other.
template <typename T>
std::optional<T> qtRun(QCoro::Task<T> task, int limitMs = 60000) {
    std::optional<T> out;
    bool done = false;
    auto body = [&]() -> QCoro::Task<> {
        out = co_await task;
        done = true;
    };
    auto t = body();
    qtWaitFor([&] { return done; }, limitMs);
    return out;
}

inline bool qtRun(QCoro::Task<> task, int limitMs = 60000) {
    bool done = false;
    auto body = [&]() -> QCoro::Task<> {
        co_await task;
        done = true;
    };
    auto t = body();
    return qtWaitFor([&] { return done; }, limitMs);
}

// A child process's result: exit code (-1 when it crashed or did not end), output.
struct ProcResult {
    int code = -1;
    QByteArray out;
    QByteArray err;
};
// Runs a program to its end while the event loop keeps serving (the servers under test
// live on this thread).
ProcResult qtRunProcess(const QString& program, const QStringList& args,
                        const QByteArray& input = {}, int limitMs = 60000);

}  // namespace vq::test
