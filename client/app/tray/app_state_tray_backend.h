#pragma once
// The tray on the application state: its snapshot of MacosAppState and its actions
// carried out there; the window's part (bring it forward, show the sign-in page, quit,
// toast a failed action) comes from the runner.
//
//   auto backend = std::make_shared<AppStateTrayBackend>(state, windowHooks);
//   TrayController tray(backend);
//   QObject::connect(&state, &MacosAppState::changed, &tray, &TrayController::requestRebuild);
#include <functional>

#include "tray/tray_controller.h"

class QWidget;

namespace vq::app {

class MacosAppState;
class UrlOpener;

// The tray's view of the state.
TrayState trayStateOf(const MacosAppState& state);

class AppStateTrayBackend : public TrayBackend {
  public:
    struct WindowHooks {
        // The main window, where failures of the menu's actions are toasted.
        std::function<QWidget*()> window;
        std::function<void()> showWindow;
        std::function<void()> showLoginWindow;
        std::function<void()> quit;
    };
    AppStateTrayBackend(MacosAppState& state, WindowHooks hooks,
                        std::shared_ptr<UrlOpener> opener = {});

    TrayState state() const override;
    QCoro::Task<> connect() override;
    QCoro::Task<> disconnect() override;
    QCoro::Task<> setVpnMode(std::optional<qint64> exitVid) override;
    QCoro::Task<> setShareAsExitNode(bool on) override;
    QCoro::Task<> endSession() override;
    void showWindow() override;
    bool toastFailure(const QString& reason, bool raise) override;
    void showLoginWindow() override;
    void openAdminConsole() override;
    void quit() override;

  private:
    MacosAppState& state_;
    WindowHooks hooks_;
    std::shared_ptr<UrlOpener> opener_;
};

}  // namespace vq::app
