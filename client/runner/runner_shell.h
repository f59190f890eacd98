#pragma once
// The visual steps of the application's start-up: the saved theme and the window
// (closing it only hides it), the tray on the application state, and the root page, which
// the deep-link handler starts on.
//
//   RunnerShell shell(root, launchLink);
//   co_await runMacosApp(shell, root);   // the login page or the home page, each built once

#include <QList>
#include <QUrl>

#include <memory>
#include <optional>

#include "root/startup.h"

namespace vq::app {
class MainWindow;
class ProgramRoot;
class ScreenRoot;
class TrayController;
}  // namespace vq::app

namespace vq::runner {

class RunnerShell : public app::StartupShell {
  public:
    // `root` outlives the shell.
    RunnerShell(app::ProgramRoot& root, std::optional<QUrl> launchLink);
    ~RunnerShell() override;

    app::MainWindow* window() const { return window_.get(); }
    app::TrayController* tray() const { return tray_.get(); }

    void initWindow() override;
    void preventClose() override;
    QCoro::Task<> initTray() override;
    void showRoot(bool loggedIn) override;

    // A link a later launch forwarded: handled by the screens' link handler, or kept
    // until the root page is up.
    void onLink(const QUrl& link);

  private:
    app::ProgramRoot& root_;
    std::optional<QUrl> launchLink_;
    QList<QUrl> earlyLinks_;
    // The screens' builders outlive the window that shows their shells.
    std::unique_ptr<app::ScreenRoot> screens_;
    std::unique_ptr<app::MainWindow> window_;
    std::unique_ptr<app::TrayController> tray_;
};

}  // namespace vq::runner
