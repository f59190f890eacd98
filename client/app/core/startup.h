#pragma once
// The application's start-up sequence. The steps that show something (window,
// close-to-hide, status-bar menu, the root page) go through a shell, so a driver
// without a screen runs the very same sequence with a shell that shows nothing.
#include <QString>

#include <qcoro/qcorotask.h>

namespace vq::app {

class StartupShell {
  public:
    virtual ~StartupShell() = default;
    virtual void initWindow() {}
    // From now on closing the window only hides it.
    virtual void preventClose() {}
    virtual QCoro::Task<> initTray() { co_return; }
    // The login page or the home shell, chosen once.
    virtual void showRoot(bool loggedIn) { (void)loggedIn; }
};

// Runs the start-up: the core library's log file and boot line, the window, the
// status-bar menu, the network-change handler, the session and the registration
// restored side by side, then the root page. Returns whether a session was found.
QCoro::Task<bool> runMacosApp(StartupShell& shell);

}  // namespace vq::app
