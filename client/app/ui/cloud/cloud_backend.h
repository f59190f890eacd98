#pragma once
// What the My Cloud page and the backup screen need of the app: a plain snapshot of the
// state they show and the operations they call. The app implements both over the
// application state and the service clients (AppCloudBackend); tests put in fakes.
//
//   auto backend = std::make_shared<AppCloudBackend>(state, chat, daemon, section);
//   auto* page = new ShareSection(backend);          // My Cloud
//   auto* backup = new BackupDesktopSection(backend);

#include <QList>
#include <QObject>
#include <QString>

#include <optional>
#include <set>

#include <qcoro/qcorotask.h>

#include "core/service_client.h"
#include "share/backup_folder_rules.h"
#include "ui/cloud/cloud_rules.h"
#include "util/device_records.h"

class QWidget;

namespace vq::app {
class AppTime;
}

namespace vq::app::webdav {
class ShareLister;
class DriveMounter;
}  // namespace vq::app::webdav

namespace vq::app::cloud {

namespace sc = service_client;

// The section of the home shell that shows the My Cloud page.
inline constexpr int kMyCloudSection = 2;
// The backup screen's section.
inline constexpr int kBackupSection = 5;

struct ShareSnapshot {
    QList<ShareFolder> shares;                    // everything the core library serves or received
    QList<RemoteDevice> devices;                  // the account's other devices
    QString myOverlayIpv4;                        // "" when not known
    QList<coordinator::DeviceShareGrant> grants;  // whom this device is shared with
    QString consoleHost;                          // the web console's host name
};

class ShareBackend : public QObject {
    Q_OBJECT
  public:
    virtual ShareSnapshot snapshot() const = 0;
    virtual AppTime& time() = 0;
    virtual const RoomFolders& rooms() const = 0;
    virtual webdav::ShareLister& lister() = 0;
    virtual webdav::DriveMounter& mounter() = 0;

    virtual QCoro::Task<> refreshShares() = 0;
    // Throws service_client::ShareRegisterException when the core library refuses, any
    // other exception for the rest. The account and password are for a NAS folder.
    virtual QCoro::Task<> registerShare(QString path, QString account, QString password) = 0;
    // Throws with the failure's text.
    virtual QCoro::Task<> removeShare(QString path) = 0;
    virtual QCoro::Task<> pushFolderAcl() = 0;
    virtual std::set<qint64> allowedAccounts(const QString& share) = 0;
    virtual void setAllowedAccounts(const QString& share, const std::set<qint64>& accounts) = 0;

    virtual void log(const QString& line) = 0;
    // Opens a folder in the file manager; false when nothing took it.
    virtual bool openPath(const QString& path) = 0;
    // The system's folder chooser; none when cancelled; throws when it cannot be shown.
    virtual QCoro::Task<std::optional<QString>> chooseFolder(QWidget* parent,
                                                             QString acceptLabel) = 0;

    // Whether the My Cloud section is the one shown, and whether the app is in front.
    virtual bool sectionShown() const = 0;
    virtual bool appActive() const = 0;

  signals:
    void changed();
    void sectionShownChanged();
    void appActiveChanged();
};

struct BackupSnapshot {
    QList<RemoteDevice> devices;
    std::optional<qint64> myVid;
    QString deviceName;  // "" when not known
};

class BackupBackend {
  public:
    virtual ~BackupBackend() = default;
    virtual BackupSnapshot backupSnapshot() const = 0;
    virtual AppTime& time() = 0;
    virtual webdav::ShareLister& lister() = 0;

    virtual QCoro::Task<sc::Result<sc::BackupStatus>> getBackupStatus() = 0;
    virtual QCoro::Task<sc::Result<sc::Done>> setBackupConfig(sc::BackupConfig config) = 0;
    virtual QCoro::Task<sc::Result<sc::Done>> backupNow() = 0;
    virtual QCoro::Task<sc::Result<QList<sc::BackupIndexRow>>> queryBackupIndex(QString query) = 0;

    virtual FolderRuleEnv folderRules() const = 0;
    virtual bool openPath(const QString& path) = 0;
    virtual QCoro::Task<std::optional<QString>> chooseFolder(QWidget* parent,
                                                             QString acceptLabel) = 0;
    // A line for the app's log.
    virtual void log(const QString& line) = 0;
};

}  // namespace vq::app::cloud
