#pragma once
// The log-out, one sequence for the tray menu and the settings view:
//
//   stop offering this device as an exit → stop the tunnel → clear the account's rooms
//   → forget the session (signed out) → the login page
//
// A step that fails is logged and the next one runs: with the daemon down the exit
// role and the tunnel cannot be stopped, and the user still asked to sign out.
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace vq::app {

struct LogOutSteps {
    std::function<QCoro::Task<>()> stopExitRole;
    std::function<QCoro::Task<>()> disconnect;
    std::function<QCoro::Task<>()> clearRooms;  // empty: nothing to clear
    std::function<QCoro::Task<>()> endSession;
    std::function<void()> showLogin;
    std::function<void(const QString& line)> log;
};

// `who` leads the log lines of failed steps ("tray: log-out: disconnect failed: ...").
QCoro::Task<> runLogOut(QString who, LogOutSteps steps);

}  // namespace vq::app
