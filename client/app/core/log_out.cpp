#include "core/log_out.h"

#include <exception>

namespace vq::app {

namespace {

QCoro::Task<> step(const std::function<QCoro::Task<>()>& run, const QString& head,
                   const std::function<void(const QString&)>& log) {
    if (!run) co_return;
    try {
        co_await run();
    } catch (const std::exception& e) {
        if (log) log(head + QString::fromUtf8(e.what()));
    }
}

}  // namespace

QCoro::Task<> runLogOut(QString who, LogOutSteps steps) {
    const QString head = who + QStringLiteral(": log-out: ");
    // A step keeps a reference to its failure text: each lives here until its step ends.
    const QString exitRoleFailed = head + QStringLiteral("exit role failed: ");
    auto stopping = step(steps.stopExitRole, exitRoleFailed, steps.log);
    co_await std::move(stopping);
    const QString disconnectFailed = head + QStringLiteral("disconnect failed: ");
    auto disconnecting = step(steps.disconnect, disconnectFailed, steps.log);
    co_await std::move(disconnecting);
    const QString clearFailed = head + QStringLiteral("clearing the rooms failed: ");
    auto clearing = step(steps.clearRooms, clearFailed, steps.log);
    co_await std::move(clearing);
    const QString endFailed = head + QStringLiteral("ending the session failed: ");
    auto ending = step(steps.endSession, endFailed, steps.log);
    co_await std::move(ending);
    if (steps.showLogin) steps.showLogin();
}

}  // namespace vq::app
