#include "util/task_scope.h"

#include <QEventLoop>
#include <QStringList>
#include <QTimer>

#include <exception>

namespace vq::app {

ThrottledLog::ThrottledLog(AppTime& time, Sink sink, qint64 windowMs)
    : time_(time), sink_(std::move(sink)), windowMs_(windowMs) {}

void ThrottledLog::log(const QString& line) {
    log(line, line);
}

void ThrottledLog::log(const QString& key, const QString& line) {
    const qint64 now = time_.monotonicMs();
    auto it = seen_.find(key);
    if (it != seen_.end() && now - it->second.at < windowMs_) {
        ++it->second.suppressed;
        return;
    }
    const int before = it == seen_.end() ? 0 : it->second.suppressed;
    // Lines that stopped repeating are forgotten, so the table stays small; what they
    // still counted is said as they go.
    QStringList counted;
    for (auto s = seen_.begin(); s != seen_.end();) {
        if (now - s->second.at < windowMs_ || s->first == key) {
            ++s;
            continue;
        }
        if (s->second.suppressed > 0) counted << withCount(s->second.line, s->second.suppressed);
        s = seen_.erase(s);
    }
    seen_[key] = Seen{now, 0, line};
    if (!sink_) return;
    for (const QString& l : std::as_const(counted)) sink_(l);
    sink_(before > 0 ? withCount(line, before) : line);
}

QString ThrottledLog::withCount(const QString& line, int more) {
    return line + QStringLiteral(" (%1 more like it)").arg(more);
}

TaskScope::TaskScope(QString owner, AppTime& time, ThrottledLog::Sink log)
    : state_(std::make_shared<State>(std::move(owner), time, std::move(log))) {}

TaskScope::~TaskScope() {
    if (state_->pending > 0)
        state_->log.log(
            state_->owner +
            QStringLiteral(": %1 piece(s) of work still running at teardown").arg(state_->pending));
}

void TaskScope::start(QCoro::Task<> task) {
    ++state_->pending;
    // The wrapper owns the task; its coroutine frame keeps both alive until it ends. It
    // reaches the scope only through the shared state.
    [](std::shared_ptr<State> state, QCoro::Task<> t) -> QCoro::Task<> {
        QString failure;
        try {
            co_await std::move(t);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        } catch (...) {
            failure = QStringLiteral("unknown failure");
        }
        if (!failure.isNull()) state->log.log(state->owner + QStringLiteral(": ") + failure);
        --state->pending;
        emit state->ended.fired();
    }(state_, std::move(task));
}

QCoro::Task<> TaskScope::settle() {
    auto state = state_;
    while (state->pending > 0) co_await waitAny(&state->ended, std::chrono::hours(24));
}

bool TaskScope::drain(std::chrono::milliseconds limit) {
    if (state_->pending == 0) return true;
    QEventLoop loop;
    QTimer limitTimer;
    limitTimer.setSingleShot(true);
    QObject::connect(&limitTimer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&state_->ended, &AnyOf::fired, &loop, [&loop, this] {
        if (state_->pending == 0) loop.quit();
    });
    limitTimer.start(limit);
    loop.exec();
    return state_->pending == 0;
}

}  // namespace vq::app
