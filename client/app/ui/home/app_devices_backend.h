#pragma once
// The devices, connect and settings views' backend in the app: the application state for
// the connection, the devices and the account, the chat room service for the rooms.
// This file is those views' only reader of the application state.
//
//   auto backend = std::make_shared<AppDevicesBackend>(services.state(),
//                                                      services.chat(), hooks);
//   addDevicesSections(sections, backend);   // devices_sections.h
// The projects folder is the room root preference; guide chats and moving rooms with it
// are the chat room service's.

#include <functional>
#include <memory>

#include "ui/home/devices_backend.h"

namespace vq::app {
class ChatService;
class MacosAppState;
}  // namespace vq::app

namespace vq::home {

// Hands the exact text to the desktop's handler of "rdp:" links.
class RemoteDesktopOpener {
  public:
    virtual ~RemoteDesktopOpener() = default;
    // False when no handler took it.
    virtual QCoro::Task<bool> open(QString text) = 0;
};

// xdg-open with the text as its one argument, when xdg-mime names a handler for rdp.
class XdgRemoteDesktopOpener : public RemoteDesktopOpener {
  public:
    QCoro::Task<bool> open(QString text) override;
};

// What the app's window gives the views' backend.
struct AppDevicesHooks {
    // Shows the login page (the log-out's last step).
    std::function<void()> showLogin = {};
    // The folder picker; default: the system's.
    std::function<QString(QWidget*, const QString& start, const QString& confirm)> pickFolder = {};
};

class AppDevicesBackend : public DevicesBackend {
    Q_OBJECT
  public:
    using Hooks = AppDevicesHooks;
    AppDevicesBackend(app::MacosAppState& state, app::ChatService& chat, Hooks hooks = {},
                      std::shared_ptr<RemoteDesktopOpener> opener = {}, QObject* parent = nullptr);

    DevicesSnapshot snapshot() const override;
    QCoro::Task<> connect() override;
    QCoro::Task<> disconnect() override;
    QCoro::Task<> registerDevice() override;
    void retryTunnel() override;
    QCoro::Task<> setVpnMode(std::optional<qint64> exitVid) override;
    QCoro::Task<> setShareAsExitNode(bool on) override;
    void log(const QString& line) override;
    QCoro::Task<bool> openRemoteDesktopUrl(QString text) override;
    QString supportDir() const override;
    QCoro::Task<QString> pickFolder(QWidget* parent, QString start, QString confirmText) override;
    QString defaultProjectsRoot() const override;
    QCoro::Task<> saveProjectsRoot(QString path) override;
    QCoro::Task<int> reseedGuides() override;
    QCoro::Task<QStringList> roomsMovableToNewRoot(QString oldRoot) override;
    QCoro::Task<std::pair<int, int>> moveRoomsToNewRoot(QString oldRoot, QString newRoot) override;
    void attachPendingRoomFolders() override;
    QCoro::Task<> logOut() override;

  private:
    app::MacosAppState& state_;
    app::ChatService& chat_;
    Hooks hooks_;
    std::shared_ptr<RemoteDesktopOpener> opener_;
};

}  // namespace vq::home
