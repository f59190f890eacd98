#pragma once
// Waiting on the Qt event loop in tests: conditions are polled while events run, with
// generous limits, so nothing depends on wall-clock luck.
#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace vq::test {

// Runs the event loop until `cond` holds or `limitMs` passes. `cond` is asked once at a
// time, and not again once it held: a condition may be a request that must not be sent
// twice.
bool qtWaitFor(const std::function<bool()>& cond, int limitMs = 20000);

// Runs the event loop until the task ends and returns its result. The task runs on
// this thread's event loop like any other. What the task's end writes lives on the heap:
// a task that outlives its limit ends later into that, never into this frame.
template <typename T>
std::optional<T> qtRun(QCoro::Task<T> task, int limitMs = 60000) {
    struct Outcome {
        std::optional<T> value;
        bool done = false;
    };
    auto outcome = std::make_shared<Outcome>();
    auto t = [](std::shared_ptr<Outcome> o, QCoro::Task<T> inner) -> QCoro::Task<> {
        o->value = co_await std::move(inner);
        o->done = true;
    }(outcome, std::move(task));
    qtWaitFor([&] { return outcome->done; }, limitMs);
    return outcome->done ? std::move(outcome->value) : std::nullopt;
}

inline bool qtRun(QCoro::Task<> task, int limitMs = 60000) {
    auto done = std::make_shared<bool>(false);
    auto t = [](std::shared_ptr<bool> d, QCoro::Task<> inner) -> QCoro::Task<> {
        co_await std::move(inner);
        *d = true;
    }(done, std::move(task));
    return qtWaitFor([&] { return *done; }, limitMs);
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

// Sets (or, with nullptr, unsets) an environment variable for a scope.
struct EnvGuard {
    EnvGuard(const char* name, const QByteArray* value) : name_(name), old_(qgetenv(name)) {
        had_ = qEnvironmentVariableIsSet(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    EnvGuard(const char* name, const QByteArray& value) : EnvGuard(name, &value) {}
    ~EnvGuard() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    const char* name_;
    QByteArray old_;
    bool had_ = false;
};

// A home folder of the test's own at `dir` (made when missing) for the object's life:
// HOME and the XDG roots below it point there, so what the app keeps under the user's
// home by default (the public host's member folders, the default share, caches) stays in
// the test's temporary folder. Made before the service under test, gone after it.
class TestHome {
  public:
    explicit TestHome(const QString& dir);

  private:
    EnvGuard home_, config_, data_, cache_;
};

}  // namespace vq::test
