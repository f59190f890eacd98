#pragma once
// A devices backend over a snapshot kept in memory, for windows without services behind
// them: the unit tests, the widget gallery. Operations change the snapshot the way the
// application state would (connect makes the tunnel active, a VPN choice sets the exit);
// tests script failures and waits through the hooks and read what was called.
//
//   auto backend = std::make_shared<MemoryDevicesBackend>(tempDir);
//   backend->state().devices = {...};
//   backend->notify();

#include <QHash>
#include <QStringList>

#include <functional>

#include "ui/home/devices_backend.h"

namespace vq::home {

class MemoryDevicesBackend : public DevicesBackend {
    Q_OBJECT
  public:
    explicit MemoryDevicesBackend(QString supportDir = {}, QObject* parent = nullptr);

    DevicesSnapshot& state() { return state_; }
    void notify() { emit changed(); }

    DevicesSnapshot snapshot() const override { return state_; }
    QCoro::Task<> connect() override;
    QCoro::Task<> disconnect() override;
    QCoro::Task<> registerDevice() override;
    void retryTunnel() override { calls << QStringLiteral("retryTunnel"); }
    QCoro::Task<> setVpnMode(std::optional<qint64> exitVid) override;
    QCoro::Task<> setShareAsExitNode(bool on) override;
    void log(const QString& line) override { logLines << line; }
    QCoro::Task<bool> openRemoteDesktopUrl(QString text) override;
    QString supportDir() const override { return supportDir_; }
    QCoro::Task<QString> pickFolder(QWidget* parent, QString start, QString confirmText) override;
    QString defaultProjectsRoot() const override { return defaultRoot; }
    QCoro::Task<> saveProjectsRoot(QString path) override;
    QCoro::Task<int> reseedGuides() override;
    QCoro::Task<QStringList> roomsMovableToNewRoot(QString oldRoot) override;
    QCoro::Task<std::pair<int, int>> moveRoomsToNewRoot(QString oldRoot, QString newRoot) override;
    void attachPendingRoomFolders() override {
        calls << QStringLiteral("attachPendingRoomFolders");
    }
    QCoro::Task<> logOut() override;

    // Runs before an operation of that name ("connect", "setVpnMode", ...) finishes: it may
    // wait (a test holds the operation) or throw (the operation fails).
    QHash<QString, std::function<QCoro::Task<>()>> hooks;
    // Records.
    QStringList calls;
    QStringList logLines;
    QStringList openedUrls;
    bool rdpHandler = true;
    // The picker's answer and what it was asked with.
    QString pickAnswer;
    QString pickedFrom;
    QString defaultRoot = QStringLiteral("/home/kim/corvane/kim@corvane.test");
    int guidesToCreate = 0;
    QStringList movableRooms;
    std::pair<int, int> moveResult{0, 0};

  private:
    QCoro::Task<> hook(QString name);
    QString supportDir_;
    DevicesSnapshot state_;
};

}  // namespace vq::home
