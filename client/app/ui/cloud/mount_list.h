#pragma once
// "Connect to another device": the account's other devices that share folders, what
// each one shares (asked over WebDAV), and mounting a device's shares as a drive.
//
// Probing (a PROPFIND of each online device's root) runs every 30 s, but only while the
// My Cloud section is shown and the app is in front; showing the section again or a new
// set of online devices probes at once. Everything is keyed by the device's overlay
// IPv4 and lives only as long as the block: leaving the screen forgets it (mounted
// drives stay mounted).

#include <QMap>
#include <QSet>
#include <QWidget>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "i18n/tr.h"
#include "ui/cloud/cloud_backend.h"

class QVBoxLayout;

namespace vq {
class VqBtn;
class VqLabel;
}  // namespace vq

namespace vq::app {
class AppTimer;
}

namespace vq::app::cloud {

class TextButton;

// One device's card.
class DeviceMountCard : public QWidget {
    Q_OBJECT
  public:
    explicit DeviceMountCard(QWidget* parent = nullptr);
    QString key;
    VqLabel* name = nullptr;
    VqLabel* status = nullptr;
    VqBtn* connectButton = nullptr;  // "Connect" / "Connecting…"
    VqBtn* openButton = nullptr;     // when mounted
    TextButton* disconnectButton = nullptr;
    VqLabel* error = nullptr;
    TextButton* retryButton = nullptr;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// What one device's card shows, all of it.
struct MountCardLook {
    QString key;
    QString name;
    bool online = false;
    std::optional<QStringList> shares;
    bool seen = false;
    bool busy = false;
    bool mounted = false;
    std::optional<QString> error;
    bool operator==(const MountCardLook&) const = default;
};

// What the list shows: its cards (none: the panel saying there are no other devices).
struct MountListLook {
    AppLang lang = AppLang::en;
    bool probedOnce = false;
    QList<MountCardLook> cards;
    bool operator==(const MountListLook&) const = default;
};

class MountList : public QWidget {
    Q_OBJECT
  public:
    explicit MountList(std::shared_ptr<ShareBackend> backend, QWidget* parent = nullptr);
    ~MountList() override;

    // The card of a device (by overlay IPv4), or nullptr.
    DeviceMountCard* card(const QString& key) const;
    QList<DeviceMountCard*> cards() const { return cards_; }
    bool probing() const { return timer_ != nullptr; }
    int passes() const { return passes_; }
    bool passRunning() const { return passRunning_; }

    // The card actions (public so tests drive them as clicks would).
    QCoro::Task<> connectDrive(QString deviceName, QString key, QString host);
    QCoro::Task<> openDrive(QString deviceName, QString key, QString host);
    QCoro::Task<> disconnectDrive(QString deviceName, QString key, QString host);

    // The steps under the actions: none on success, else the text to show.
    QCoro::Task<std::optional<QString>> mountWebdav(QString host);
    QCoro::Task<std::optional<QString>> openMounted(QString host);
    QCoro::Task<std::optional<QString>> unmountWebdav(QString host);

  signals:
    // A probe pass ended and the cards show its results.
    void probed();

  private:
    bool shouldProbe() const;
    void reevaluate(bool initial = false);
    void devicesChanged();
    QList<RemoteDevice> onlinePeers() const;
    static QString signatureOf(const QList<RemoteDevice>& devices);
    void probe();
    QCoro::Task<> runPass();
    MountListLook look() const;
    void rebuild();

    std::shared_ptr<ShareBackend> backend_;
    QVBoxLayout* column_;
    QList<DeviceMountCard*> cards_;
    QWidget* empty_ = nullptr;

    QMap<QString, QStringList> shares_;
    QMap<QString, int> failures_;
    QSet<QString> mounted_;
    QSet<QString> busy_;
    QMap<QString, QString> errors_;
    QMap<QString, QString> hostFor_;
    QSet<QString> seen_;
    bool probedOnce_ = false;
    std::unique_ptr<AppTimer> timer_;
    QString lastSignature_;
    // What the cards on screen were built from: a state change that alters none of it
    // keeps them. A click is a press and a release on the same button, and the state
    // changes every few seconds (each tick's peers), so cards built again on each one
    // lose clicks made meanwhile, the more so on a busy machine.
    std::optional<MountListLook> shown_;

    bool passRunning_ = false;
    bool passAgain_ = false;
    int passes_ = 0;
};

}  // namespace vq::app::cloud
