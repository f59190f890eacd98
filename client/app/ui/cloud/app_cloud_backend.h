#pragma once
// The My Cloud page's and the backup screen's backend in the app: the application
// state's shares, devices and grants, the folder access store, the chat room service's
// room folders, the backup agent through the service client, other devices' WebDAV
// servers and the drive mounter. This is the only place the screens' data is read from
// the application state.
//
//   auto backend = std::make_shared<AppCloudBackend>(services.state(), services.chat(),
//                                                    services.daemon(), nav.section());
//   sections.add(kMyCloudSection, new ShareSection(backend));
//   sections.add(kBackupSection, new BackupDesktopSection(backend));

#include <memory>

#include "ui/cloud/cloud_backend.h"

namespace vq::app {
class ChatService;
class MacosAppState;
class ShellSection;
class UrlOpener;
namespace service_client {
class ServiceClient;
}
}  // namespace vq::app

namespace vq::app::cloud {

// The room folders as the chat room service knows them: every local room's folder and
// its share folder, read at each ask (rooms come and go).
class ServiceRoomFolders final : public RoomFolders {
  public:
    explicit ServiceRoomFolders(const ChatService& chat) : chat_(chat) {}
    QSet<QString> roomFolderPaths() const override;
    bool isRoomSharePath(const QString& path) const override;

  private:
    const ChatService& chat_;
};

class AppCloudBackend final : public ShareBackend, public BackupBackend {
    Q_OBJECT
  public:
    struct Parts {
        AppTime* time = nullptr;                        // default: AppTime::system()
        std::shared_ptr<webdav::ShareLister> lister;    // default: DavShareLister
        std::shared_ptr<webdav::DriveMounter> mounter;  // default: systemDriveMounter()
        std::shared_ptr<RoomFolders> rooms;             // default: ServiceRoomFolders
        std::shared_ptr<UrlOpener> opener;              // default: DesktopUrlOpener
        // Offscreen renders: the app counts as in front whatever the platform says.
        bool alwaysActive = false;
    };
    // `section`: the section the home page shows (My Cloud is only refreshed when shown).
    AppCloudBackend(MacosAppState& state, const ChatService& chat, sc::ServiceClient& daemon,
                    const ShellSection& section);
    AppCloudBackend(MacosAppState& state, const ChatService& chat, sc::ServiceClient& daemon,
                    const ShellSection& section, Parts parts);
    ~AppCloudBackend() override;

    // ShareBackend
    ShareSnapshot snapshot() const override;
    AppTime& time() override { return *time_; }
    const RoomFolders& rooms() const override { return *rooms_; }
    webdav::ShareLister& lister() override { return *lister_; }
    webdav::DriveMounter& mounter() override { return *mounter_; }
    QCoro::Task<> refreshShares() override;
    QCoro::Task<> registerShare(QString path, QString account, QString password) override;
    QCoro::Task<> removeShare(QString path) override;
    QCoro::Task<> pushFolderAcl() override;
    std::set<qint64> allowedAccounts(const QString& share) override;
    void setAllowedAccounts(const QString& share, const std::set<qint64>& accounts) override;
    void log(const QString& line) override;
    bool openPath(const QString& path) override;
    QCoro::Task<std::optional<QString>> chooseFolder(QWidget* parent, QString acceptLabel) override;
    bool sectionShown() const override;
    bool appActive() const override;

    // BackupBackend
    BackupSnapshot backupSnapshot() const override;
    QCoro::Task<sc::Result<sc::BackupStatus>> getBackupStatus() override;
    QCoro::Task<sc::Result<sc::Done>> setBackupConfig(sc::BackupConfig config) override;
    QCoro::Task<sc::Result<sc::Done>> backupNow() override;
    QCoro::Task<sc::Result<QList<sc::BackupIndexRow>>> queryBackupIndex(QString query) override;
    FolderRuleEnv folderRules() const override;

  private:
    MacosAppState& state_;
    sc::ServiceClient& daemon_;
    const ShellSection& section_;
    AppTime* time_;
    std::shared_ptr<webdav::ShareLister> lister_;
    std::shared_ptr<webdav::DriveMounter> mounter_;
    std::shared_ptr<RoomFolders> rooms_;
    std::shared_ptr<UrlOpener> opener_;
    bool alwaysActive_;
};

}  // namespace vq::app::cloud
