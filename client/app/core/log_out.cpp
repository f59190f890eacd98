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
    co_await step(steps.stopExitRole, head + QStringLiteral("exit role failed: "), steps.log);
    co_await step(steps.disconnect, head + QStringLiteral("disconnect failed: "), steps.log);
    co_await step(steps.clearRooms, head + QStringLiteral("clearing the rooms failed: "),
                  steps.log);
    co_await step(steps.endSession, head + QStringLiteral("ending the session failed: "),
                  steps.log);
    if (steps.showLogin) steps.showLogin();
}

}  // namespace vq::app
