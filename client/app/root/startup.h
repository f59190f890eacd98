#pragma once
// The application's start-up sequence. The steps that show something (window,
// close-to-hide, status-bar menu, the root page) go through a shell, so a driver
// without a screen runs the very same sequence with a shell that shows nothing.
//
//   1. (the Qt application exists)        7. the application state; "window_manager ready"
//   2. the saved language                 8. shell.initTray(); "tray controller init returned"
//   3. an older installation's files      9. the "networkChanged" handler
//   4. shell.initWindow()                10. session and registration, side by side
//   5. core library log file, boot line  11. setLoggedIn; "boot: session=found|none"
//   6. shell.preventClose()              12. shell.showRoot(loggedIn)
#include <QString>

#include <qcoro/qcorotask.h>

namespace vq::app {

class ProgramRoot;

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

// Runs the start-up on the program's root (built at step 5) and returns whether a
// session was found. Throws CoreLibraryError when the core library cannot be opened:
// without it there is no application state, and nothing after step 6 runs.
QCoro::Task<bool> runMacosApp(StartupShell& shell, ProgramRoot& root);

}  // namespace vq::app
