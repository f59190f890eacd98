#pragma once
// The "Devices · Network" section: this device's connection, the account's devices and
// the ones shared with it, the VPN mode and the gate switch, the addresses to give out,
// the network adapter, new-share notices and the connect bar at the bottom.
//
//   auto* view = new DevicesSection(backend);         // backend: App's, or a memory one
//
// The view rebuilds its cards from the backend's snapshot after each change (once per
// turn of the event loop); the only thing it keeps itself is which shared devices it
// has already announced ("vq_seen_shares.txt" in the backend's folder).

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ui/home/devices_backend.h"
#include "ui/home/devices_rules.h"

class QScrollArea;
class QHBoxLayout;

namespace vq {
class VqLabel;
}

namespace vq::home {

class BusyCircle;

// The remote desktop client for an address through the backend's handler; false when
// none took it.
QCoro::Task<bool> openRemoteDesktop(DevicesBackend& backend, QString address);

class DevicesSection : public QWidget {
    Q_OBJECT
  public:
    explicit DevicesSection(std::shared_ptr<DevicesBackend> backend, QWidget* parent = nullptr);

    // The actions, public so tests run them as taps do.
    QCoro::Task<> toggleConnection();
    QCoro::Task<> setVpnMode(std::optional<qint64> exitVid);
    QCoro::Task<> toggleShareAsExit();
    void copyAddress(const QString& text);
    QCoro::Task<> openRemote(NetDevice device);
    void dismissNewShared(const QList<NetDevice>& devices);

    bool busy() const { return busy_; }
    bool vpnBusy() const { return vpnBusy_; }
    std::optional<qint64> pendingExit() const { return pendingExit_; }
    const SeenShares& seenShares() const { return seen_; }
    bool wideLayout() const { return wide_; }
    // Rebuilds now instead of on the next turn (tests, screenshots).
    void rebuildNow();

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    void scheduleRebuild();
    void runQueuedRebuild();
    void onChanged();
    QWidget* buildContent(const DevicesSnapshot& s);
    QWidget* buildOwnDevice(const NetDevice& d, const DevicesSnapshot& s);
    QWidget* buildSharedDevice(const NetDevice& d);
    QWidget* buildNotice(const NetDevice& d);
    QWidget* buildVpnCard(const DevicesModel& m, const DevicesSnapshot& s);
    QWidget* buildAddressCard(const DevicesModel& m, const DevicesSnapshot& s);
    QWidget* buildAdapterCard(const DevicesSnapshot& s);
    void refreshBar(const DevicesSnapshot& s);
    void toast(const QString& text, bool error);

    std::shared_ptr<DevicesBackend> backend_;
    SeenShares seen_;
    bool busy_ = false;
    bool vpnBusy_ = false;
    std::optional<qint64> pendingExit_;
    bool wide_ = false;
    bool rebuildQueued_ = false;
    QScrollArea* scroll_;
    QWidget* bar_;
    QHBoxLayout* barRow_;
    VqLabel* barStatus_;
    QPointer<QWidget> barAction_;
};

}  // namespace vq::home
