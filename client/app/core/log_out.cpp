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
    const std::pair<const std::function<QCoro::Task<>()>*, const char*> order[] = {
        {&steps.stopExitRole, "exit role failed: "},
        {&steps.disconnect, "disconnect failed: "},
        {&steps.clearRooms, "clearing the rooms failed: "},
        {&steps.endSession, "ending the session failed: "},
    };
    for (const auto& [run, what] : order) {
        // A step keeps a reference to its failure text: it lives here until the step ends.
        const QString failed = head + QLatin1String(what);
        auto running = step(*run, failed, steps.log);
        co_await std::move(running);
    }
    if (steps.showLogin) steps.showLogin();
}

}  // namespace vq::app
