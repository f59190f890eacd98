#pragma once
// "Received backups": the phones' backups found in this device's shared folders, one
// card per sending device, newest first. Scans run off the GUI loop when the block is
// created, every 60 s and when the shares change; a scan asked for while one runs is
// dropped. The number of devices goes to the page after every scan.

#include <QWidget>

#include <memory>

#include "ui/cloud/cloud_backend.h"
#include "ui/cloud/received_backups.h"

class QVBoxLayout;

namespace vq::app {
class AppTimer;
}

namespace vq::app::cloud {

class ReceivedBackupsView : public QWidget {
    Q_OBJECT
  public:
    explicit ReceivedBackupsView(std::shared_ptr<ShareBackend> backend, QWidget* parent = nullptr);
    ~ReceivedBackupsView() override;

    // A scan follows when the list's paths differ from the last ones.
    void setShares(const QList<ShareFolder>& shares);
    void scan();

    bool loaded() const { return loaded_; }
    bool scanning() const { return scanning_; }
    int scans() const { return scans_; }
    const QList<DeviceBackup>& items() const { return items_; }
    QList<QWidget*> cards() const { return cards_; }

  signals:
    void countChanged(int count);

  private:
    void rebuild();

    std::shared_ptr<ShareBackend> backend_;
    QList<ShareFolder> shares_;
    QString sharesKey_;
    QList<DeviceBackup> items_;
    bool loaded_ = false;
    bool scanning_ = false;
    int scans_ = 0;
    std::unique_ptr<AppTimer> timer_;
    QVBoxLayout* column_;
    QList<QWidget*> cards_;
};

}  // namespace vq::app::cloud
