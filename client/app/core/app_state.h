#pragma once
// MacosAppState: the application's single state object. It registers the device with
// the coordination server, switches the helper daemon's tunnel, keeps the mesh in step
// every 10 s (the synchronisation tick), hands the core library its folder access and
// room-channel address, and runs the room jobs the room channel hands over. Screens read
// its fields and listen to changed(); the runner reaches it through the
// "com.corvane.flutter_app/net" channel.
//
// Everything runs on the GUI thread's event loop as coroutines; there are no locks.
// Only two things leave the loop: a registration runs in a short-lived worker with its
// own core-library binding, and the relay-serving proof in the long-lived core worker;
// both exchange nothing but texts with the loop.
//
// Work started "without waiting" is tracked, so settle() can wait until all of it ended
// (tests, the headless driver's exit); the object must outlive that work.
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include <qcoro/qcorotask.h>

#include "auth/oidc_deep_link.h"
#include "core/coordinator_client.h"
#include "core/helper_installer.h"
#include "core/room_jobs.h"
#include "core/service_client.h"
#include "core/url_opener.h"
#include "ffi/mesh_core_bindings.h"
#include "util/signal_wait.h"

namespace vq::app {

class MeshCoreIsolate;

enum class RegistrationState { idle, registering, registered, error };
enum class TunnelState { notStarted, starting, active, error, serviceNotRunning };
// "RegistrationState.idle", "TunnelState.active", ...
QString toString(RegistrationState s);
QString toString(TunnelState s);

struct AppStateOptions {
    using Sleeper = std::function<QCoro::Task<>(std::chrono::milliseconds)>;
    std::shared_ptr<HelperInstaller> installer;  // default: ScriptHelperInstaller
    std::shared_ptr<UrlOpener> urlOpener;        // default: DesktopUrlOpener
    Sleeper sleep;                               // default: a timer on the loop
    std::chrono::milliseconds tickInterval{10'000};
    jobs::Limits jobLimits;
};

class MacosAppState : public QObject {
    Q_OBJECT
  public:
    using Json = nlohmann::ordered_json;
    using Sleeper = AppStateOptions::Sleeper;
    using Options = AppStateOptions;

    static constexpr qint64 kExpectedHelperVersion = 28;
    static constexpr qint64 kLiveSecs = 45;

    // The one instance, created on first use (with the options given to configure()).
    // Throws CoreLibraryError when the core library cannot be opened.
    static MacosAppState& instance();
    // Options for the instance; only before its first use.
    static void configure(Options options);

    // Tests and tools make their own; the application uses instance().
    explicit MacosAppState(Options options = {}, QObject* parent = nullptr);
    ~MacosAppState() override;

    // ---- state, read by the screens; written only by the operations below

    std::unique_ptr<MacosNative> native;
    RegistrationState registrationState = RegistrationState::idle;
    std::optional<qint64> vid;
    std::optional<qint64> accountId;
    std::optional<qint64> userId;
    std::optional<QString> email;
    std::optional<QString> errorMessage;
    TunnelState tunnelState = TunnelState::notStarted;
    std::optional<QString> tunnelAddress;
    std::optional<QString> tunnelError;
    QString myOverlayIpv4;
    QString hostname;
    bool shareAsExitNode = false;
    std::optional<qint64> vpnExitVid;
    QList<coordinator::RemoteDevice> devices;
    // The device list was fetched at least once for this registration (an empty list
    // before that says nothing about the account).
    bool devicesLoaded = false;
    std::optional<coordinator::RemoteDevice> selfDevice;
    bool installInProgress = false;
    bool helperUpdating = false;
    bool helperChecked = false;
    bool registeredWithWg = false;
    std::optional<QString> lastRegSignature;
    bool loggedIn = false;
    // The sign-in's progress, shown by the login window's waiting view.
    std::optional<QString> loginStatus;
    bool loginCancelled = false;

    // The synchronisation.
    QStringList guestAddrs;
    QList<coordinator::DeviceShareGrant> myGrants;
    QStringList lastCapsSig;
    int lastPeerCount = 0;
    int emptyPeerStreak = 0;
    // The number of devices the server listed while that was more than this device
    // takes (kMaxDevices); none while the list fits. The peers stay as they were.
    std::optional<qint64> tooManyDevices;
    // What the user is told of it; empty while the list fits.
    QString deviceListLabel() const;

    // The room channel.
    std::optional<QString> talkRoot;
    bool talkInitialised = false;

    // Shares.
    QList<service_client::ShareFolder> shares;
    QString lastFolderAclSig;

    // ---- registration

    // Once at start: the older installation's files, the room channel, the registration
    // file; then connect without waiting. Never fails.
    QCoro::Task<> restoreIfRegistered();
    // Registers (or re-registers) this device; on success starts the tunnel and the
    // synchronisation.
    QCoro::Task<> registerDevice();
    // The user's connect: registers when not registered, otherwise re-enrols when the
    // coordination server forgot the device, or starts the tunnel (the installation
    // prompt allowed) and the synchronisation.
    QCoro::Task<> connect();
    QString statusLabel() const;
    // Sets loggedIn; notifies only on a change.
    void setLoggedIn(bool value);

    // ---- sign-in

    // Signs in through the browser and registers this device; ends once the tunnel start
    // was tried. A sign-in finished after a restart passes its result as `resumed` (and
    // an empty provider). Throws OidcLoginCancelled when cancelled, else the failure
    // (also left in errorMessage).
    QCoro::Task<> socialLogin(QString provider, std::optional<OidcDoneResult> resumed = {});
    // Ends the sign-in in progress; nothing when none runs.
    void cancelLogin();
    // Forgets the session, locally and with the coordination client; the device stays
    // registered.
    void endSession();

    // The application state's own lines, into the core library's log.
    static void coreLog(const QString& text);

    // ---- the tick

    // Runs one tick and waits for it.
    QCoro::Task<> syncPeersNow();
    // Installs the "networkChanged" handler of the net channel.
    void initNetworkWatch();
    bool syncTimerActive() const;

    // ---- tunnel control

    QCoro::Task<> ensureTunnelStarted(bool allowInstallPrompt = false);
    // Stops the synchronisation, the VPN exit and the tunnel; a failed stop_tunnel
    // throws std::runtime_error with its text (and the synchronisation goes on).
    QCoro::Task<> disconnect();
    void retryTunnel();
    QCoro::Task<bool> installHelper();
    // Switching off a failing exit throws std::runtime_error; choosing one that fails
    // leaves VPN mode off with a message.
    QCoro::Task<> setVpnMode(std::optional<qint64> exitVid);
    QCoro::Task<> setShareAsExitNode(bool on);
    QList<coordinator::RemoteDevice> exitCandidates() const;
    std::optional<coordinator::RemoteDevice> vpnExitDevice() const;
    QString tunnelStatusLabel() const;

    // ---- room channel and jobs

    QCoro::Task<> initTalk();
    // Throws std::runtime_error when the status cannot be read.
    QCoro::Task<> refreshTalk();
    // Throws std::runtime_error("talk_register failed: ...") on a refusal.
    QCoro::Task<> registerTalkProject(QString root, QString role, QString device, QString project,
                                      QString listen, QString syncPeers, QString aiCommand);
    void talkRoomDeleted(const QString& threadId);
    QCoro::Task<> runPendingTalkJob();

    // ---- shares and folder access

    QCoro::Task<> refreshShares();
    // Throws service_client::ShareRegisterException with the library's code ("unknown"
    // when it gave none).
    QCoro::Task<> registerShare(QString name, QString path, QString scope,
                                QString origin = QStringLiteral("user"), QString user = {},
                                QString pass = {});
    // Throws std::runtime_error("share_remove failed: ...").
    QCoro::Task<> removeShare(QString path);
    QCoro::Task<> pushFolderAcl();

    // ---- work in flight

    // Waits until every tick and every piece of work started without waiting has ended.
    QCoro::Task<> settle();

  signals:
    void changed();

  private:
    struct RegisterAnswer {
        bool ok = false;
        Json json;
    };

    void notify() { emit changed(); }
    void detach(QCoro::Task<> task);
    QString supportDir() const;
    QString identityKeyPath() const;

    QCoro::Task<> migrateLegacyIfNeeded();
    std::optional<qint64> cachedAccountId() const;
    // Archives this device's identity under the previous account and removes it.
    QCoro::Task<> wipeLocalIdentity(qint64 previousAccount);
    bool restoreIdentityFor(qint64 account);
    // Steps of the sign-in after the browser's answer.
    QCoro::Task<> finishSignIn(OidcDoneResult result);
    QCoro::Task<std::optional<service_client::WgInfo>> wgInfoNow();
    Json buildRegisterRequest(const std::optional<service_client::WgInfo>& wg,
                              std::optional<qint64> updateVirtualId) const;
    // The core library's answer, run in a short-lived worker; throws std::runtime_error
    // when the worker could not run it.
    QCoro::Task<Json> registerInWorker(Json request);
    QCoro::Task<bool> coordinatorKnowsUs();
    QCoro::Task<> reenrollFresh();
    void startAfterRegistration();

    void startPeerSync();
    QCoro::Task<> syncTick();
    // Steps 1 to 16, one pass at a time; false when the device is not registered.
    QCoro::Task<bool> syncSection();
    QCoro::Task<> syncSteps();
    QCoro::Task<> syncDevicesAndPeers(qint64 myVid, qint64 account);
    QCoro::Task<> syncRelayProof(qint64 myVid, qint64 account);
    QCoro::Task<> sendGuestCaps(Json caps, QStringList sig);
    // Told once each while they last: the list comes again every tick.
    void logOnce(const QString& topic, const QStringList& lines);
    QHash<QString, QStringList> loggedOnce_;

    QCoro::Task<> ensureHelperUpToDate();
    void applyStartAnswer(const service_client::TunnelStartResult& r);
    QCoro::Task<bool> probeDaemon();

    Json talkCall(const QString& answer) const;

    Options opt_;
    QTimer* syncTimer_ = nullptr;
    std::unique_ptr<MeshCoreIsolate> coreWorker_;
    // Fires when a synchronisation pass ends or the last detached work ends.
    AnyOf progress_;
    int pending_ = 0;
    bool sectionRunning_ = false;
    bool followUpWanted_ = false;
    quint64 sectionsStarted_ = 0;
    quint64 sectionsDone_ = 0;
    bool lastSectionRan_ = false;
};

}  // namespace vq::app
