#pragma once
// The status-bar icon: image and tooltip follow the application state, the menu is
// built from the state each time it opens, and its items call back into the app.
// Changes arriving together cost one rebuild: a request while one is queued joins it.
//
//   TrayHostWatch watch;  watch.time = &services.time();
//   TrayController tray(backend, watch);
//   tray.init();                        // icon up (when a tray host runs), first rebuild
//   connect(state, &State::changed, &tray, &TrayController::requestRebuild);
//
// A desktop's tray host may start after the app (autostart has no fixed order): while
// there is none, the controller looks again every few seconds and puts the icon up once
// one is there. Once up, the icon follows a tray host that restarts by itself (Qt docks
// it again in the new host).

#include <QIcon>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "tray/tray_menu.h"

class QMenu;
class QSystemTrayIcon;

namespace vq::app {

// What the tray needs of the app.
class TrayBackend {
  public:
    virtual ~TrayBackend() = default;
    virtual TrayState state() const = 0;
    virtual QCoro::Task<> connect() = 0;
    virtual QCoro::Task<> disconnect() = 0;
    virtual QCoro::Task<> setVpnMode(std::optional<qint64> exitVid) = 0;
    virtual QCoro::Task<> setShareAsExitNode(bool on) = 0;
    // Forgets the session and shows the sign-in page.
    virtual QCoro::Task<> endSession() = 0;
    virtual void showWindow() = 0;
    // Says why a menu action failed in a red toast of the main window, brought forward
    // first with `raise`. False when the window is not on screen (then nothing shows).
    virtual bool toastFailure(const QString& reason, bool raise) = 0;
    virtual void showLoginWindow() = 0;
    virtual void openAdminConsole() = 0;
    virtual void quit() = 0;
};

class AppTime;
class AppTimer;

// Whether the desktop has a tray host, and how often to look while it has none.
struct TrayHostWatch {
    // Qt's answer when unset.
    std::function<bool()> available;
    // The looks' clock; the system's when unset.
    AppTime* time = nullptr;
    qint64 lookMs = 3000;
};

class TrayController : public QObject {
    Q_OBJECT
  public:
    explicit TrayController(std::shared_ptr<TrayBackend> backend, QObject* parent = nullptr);
    TrayController(std::shared_ptr<TrayBackend> backend, TrayHostWatch watch,
                   QObject* parent = nullptr);
    ~TrayController() override;

    // Once: shows the icon when the desktop has a tray host (else one log line, and it
    // looks again until one comes) and rebuilds.
    void init();
    // Whether it still looks for a tray host to put the icon up in.
    bool lookingForHost() const;
    void requestRebuild();

    // The menu's items for the state now, with their actions.
    QList<TrayItem> menuItems() const;
    // The QMenu form of a list of items ("&" shown as itself).
    static void fillMenu(QMenu* menu, const QList<TrayItem>& items);
    // The icon image of a role: our own drawings, the one for "not connected" in one
    // colour.
    static QIcon iconFor(TrayIconRole role);

    // What the last rebuild set; for tests and the screenshots.
    int rebuilds() const { return rebuilds_; }
    TrayIconRole iconRole() const { return role_; }
    QString toolTip() const { return toolTip_; }
    QSystemTrayIcon* trayIcon() const { return icon_; }
    QMenu* menu() const { return menu_; }

    // The menu's actions (public so tests drive them as clicks would). A failure is said
    // with its reason (reportFailure) and logged; the menu is rebuilt either way.
    QCoro::Task<> toggleConnection();
    QCoro::Task<> setVpnMode(std::optional<qint64> exitVid);
    QCoro::Task<> toggleShareAsExit();
    QCoro::Task<> logOut();

    // Where the user looks: the window's toast while the window is on screen, else a
    // desktop notification from the icon; with neither, the window comes forward to
    // say it.
    void reportFailure(const QString& reason);

  signals:
    void rebuilt();

  private:
    void doRebuild();
    TrayActions actions() const;
    bool hostAvailable() const;
    void createIcon();
    void lookForHost();

    std::shared_ptr<TrayBackend> backend_;
    TrayHostWatch watch_;
    std::unique_ptr<AppTimer> look_;
    bool initialised_ = false;
    bool pending_ = false;
    int rebuilds_ = 0;
    TrayIconRole role_ = TrayIconRole::notConnected;
    QString toolTip_;
    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;
};

}  // namespace vq::app
