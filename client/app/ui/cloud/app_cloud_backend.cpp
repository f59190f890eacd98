#include "ui/cloud/app_cloud_backend.h"

#include <QGuiApplication>
#include <QUrl>

#include "chat/chat_service.h"
#include "chat/folders/room_paths.h"
#include "core/app_log.h"
#include "core/app_state.h"
#include "core/url_opener.h"
#include "share/folder_acl_store.h"
#include "ui/folder_picker.h"
#include "ui/home/shell_nav.h"
#include "util/app_paths.h"
#include "util/app_time.h"
#include "webdav_client/dav_shares.h"
#include "webdav_client/drive_mount.h"

namespace vq::app::cloud {

QSet<QString> ServiceRoomFolders::roomFolderPaths() const {
    return chat_.roomFolderPaths();
}

bool ServiceRoomFolders::isRoomSharePath(const QString& path) const {
    return rooms::isRoomSharePath(path);
}

AppCloudBackend::AppCloudBackend(MacosAppState& state, const ChatService& chat,
                                 sc::ServiceClient& daemon, const ShellSection& section)
    : AppCloudBackend(state, chat, daemon, section, Parts()) {}

AppCloudBackend::AppCloudBackend(MacosAppState& state, const ChatService& chat,
                                 sc::ServiceClient& daemon, const ShellSection& section,
                                 Parts parts)
    : state_(state),
      daemon_(daemon),
      section_(section),
      time_(parts.time ? parts.time : &AppTime::system()),
      lister_(parts.lister ? std::move(parts.lister) : std::make_shared<webdav::DavShareLister>()),
      mounter_(parts.mounter ? std::move(parts.mounter) : webdav::systemDriveMounter()),
      rooms_(parts.rooms ? std::move(parts.rooms) : std::make_shared<ServiceRoomFolders>(chat)),
      opener_(parts.opener ? std::move(parts.opener) : std::make_shared<DesktopUrlOpener>()),
      alwaysActive_(parts.alwaysActive) {
    connect(&state_, &MacosAppState::changed, this, &ShareBackend::changed);
    connect(&section_, &ShellSection::changed, this, &ShareBackend::sectionShownChanged);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &ShareBackend::appActiveChanged);
}

AppCloudBackend::~AppCloudBackend() = default;

ShareSnapshot AppCloudBackend::snapshot() const {
    ShareSnapshot s;
    s.shares = state_.shares().shares;
    s.devices = state_.devices().devices;
    s.myOverlayIpv4 = state_.tunnel().myOverlayIpv4;
    s.grants = state_.devices().myGrants;
    s.consoleHost = QUrl(coordinatorOrigin()).host();
    return s;
}

QCoro::Task<> AppCloudBackend::refreshShares() {
    co_await state_.refreshShares();
}

QCoro::Task<> AppCloudBackend::registerShare(QString path, QString account, QString password) {
    auto registerShareTask =
        state_.registerShare(QString(), path, QString(), QStringLiteral("user"), account, password);
    co_await std::move(registerShareTask);
}

QCoro::Task<> AppCloudBackend::removeShare(QString path) {
    co_await state_.removeShare(path);
}

QCoro::Task<> AppCloudBackend::pushFolderAcl() {
    co_await state_.pushFolderAcl();
}

std::set<qint64> AppCloudBackend::allowedAccounts(const QString& share) {
    auto& store = state_.folderAcl();
    store.load();
    return store.allowed(share);
}

void AppCloudBackend::setAllowedAccounts(const QString& share, const std::set<qint64>& accounts) {
    auto& store = state_.folderAcl();
    store.load();
    store.setAllowed(share, accounts);
}

void AppCloudBackend::log(const QString& line) {
    AppLog::log(line);
}

bool AppCloudBackend::openPath(const QString& path) {
    return opener_->open(QUrl::fromLocalFile(path));
}

QCoro::Task<std::optional<QString>> AppCloudBackend::chooseFolder(QWidget* parent,
                                                                  QString acceptLabel) {
    return askForFolder(parent, {std::move(acceptLabel)});
}

bool AppCloudBackend::sectionShown() const {
    return section_.value() == kMyCloudSection;
}

bool AppCloudBackend::appActive() const {
    return alwaysActive_ || QGuiApplication::applicationState() == Qt::ApplicationActive;
}

BackupSnapshot AppCloudBackend::backupSnapshot() const {
    BackupSnapshot s;
    s.devices = state_.devices().devices;
    s.myVid = state_.registration().vid;
    s.deviceName = state_.hostname();
    return s;
}

QCoro::Task<sc::Result<sc::BackupStatus>> AppCloudBackend::getBackupStatus() {
    co_return co_await daemon_.getBackupStatus();
}

QCoro::Task<sc::Result<sc::Done>> AppCloudBackend::setBackupConfig(sc::BackupConfig config) {
    co_return co_await daemon_.setBackupConfig(config);
}

QCoro::Task<sc::Result<sc::Done>> AppCloudBackend::backupNow() {
    co_return co_await daemon_.backupNow();
}

QCoro::Task<sc::Result<QList<sc::BackupIndexRow>>> AppCloudBackend::queryBackupIndex(
    QString query) {
    co_return co_await daemon_.queryBackupIndex(query);
}

FolderRuleEnv AppCloudBackend::folderRules() const {
    return FolderRuleEnv::current();
}

}  // namespace vq::app::cloud
