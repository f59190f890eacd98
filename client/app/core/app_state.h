#pragma once
// MacosAppState: the application's state. It registers the device with the coordination
// server, switches the helper daemon's tunnel, keeps the mesh in step every 10 s (the
// synchronisation tick), hands the core library its folder access and room-channel
// address, and runs the room jobs the room channel hands over. The runner reaches it
// through the "com.corvane.flutter_app/net" channel.
//
// The state is grouped by what changes together. Each group is read through a const
// accessor and announced by its own signal; every announcement ends with changed(), on
// which the tray rebuilds once for all of them. Only the operations below write, and
// each of the two state machines has one writer (setRegistrationState,
// setTunnelState) that logs "was → now":
//
//   registration  idle → registering → registered | error; registered → idle (re-enrolment)
//                 → registering; a restore goes straight to registered; a cancelled
//                 sign-in goes back to idle
//   tunnel        notStarted → starting → active | error | serviceNotRunning;
//                 any → notStarted (disconnect, re-enrolment, another account)
//
// Everything runs on the GUI thread's event loop as coroutines; there are no locks.
// Only two things leave the loop: a registration runs in a short-lived worker with its
// own core-library binding, and the relay-serving proof in the long-lived core worker;
// both exchange nothing but texts with the loop.
//
// Work started "without waiting" belongs to the state's task scope: settle() waits until
// all of it ended (tests, the headless driver's exit), and the destructor waits too.
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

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
#include "share/folder_access.h"
#include "util/app_time.h"
#include "util/signal_wait.h"
#include "util/task_scope.h"

namespace vq::app {

class FolderAclStore;
class RoomShareRegistry;

class MeshCoreIsolate;

enum class RegistrationState { idle, registering, registered, error };
// Why a device list from the coordination server was not taken.
enum class DeviceListError { tooSlow, tooLarge };
enum class TunnelState { notStarted, starting, active, error, serviceNotRunning };
// "RegistrationState.idle", "TunnelState.active", ...
QString toString(RegistrationState s);
QString toString(TunnelState s);

// What the tick asks of the chat room service. The root hands the service in once it
// has built it (the service needs the state first); until then the tick leaves these
// steps out.
class ChatSync {
  public:
    virtual ~ChatSync() = default;
    // True while this device serves the account's rooms as the AI host.
    virtual bool servesAsAiHost() const = 0;
    // Refreshes the member accounts of the room shares.
    virtual int refreshRoomShareAccounts() = 0;
    virtual QCoro::Task<> bindAccount(std::optional<qint64> accountId) = 0;
    virtual QCoro::Task<> ensureServerForOverlay(QString overlayIpv4) = 0;
    virtual QCoro::Task<> syncAccountHost() = 0;
    // How an order another device sent on the room channel may run: an own device's as
    // the command (left to the caller), another account's only as its turn in a room it
    // is a member of (run here), anything else refused.
    virtual QCoro::Task<jobs::OrderTaken> takeChannelOrder(jobs::ChannelOrder order) = 0;
    // The devices seated as bots in each room this device holds (thread id -> vids): the
    // room channel sends an order naming a room to its bots beside the own devices.
    virtual QMap<QString, QList<qint64>> talkRoomBots() const = 0;
    // The one allowance of what other accounts keep on this host: what each account
    // used within the hour beside the room channel and its allowance (the channel judges
    // the account's jobs and answers against it too), and what the channel holds of each
    // (account → bytes), counted with the rest.
    struct AccountAllowance {
        qint64 account = 0;
        qint64 used = 0;
        qint64 allowance = 0;
    };
    virtual QList<AccountAllowance> accountAllowances() { return {}; }
    virtual void noteChannelHeld(const QMap<qint64, qint64>& /*byAccount*/) {}
};

struct AppStateOptions {
    std::shared_ptr<HelperInstaller> installer;  // default: ScriptHelperInstaller
    std::shared_ptr<UrlOpener> urlOpener;        // default: DesktopUrlOpener
    std::chrono::milliseconds tickInterval{10'000};
    jobs::Limits jobLimits;
    // What other accounts may keep in the shares they write here (handed to the share
    // server).
    GuestShareLimits guestShares;
};

class MacosAppState : public QObject {
    Q_OBJECT
  public:
    using Json = nlohmann::ordered_json;
    using Options = AppStateOptions;

    static constexpr qint64 kExpectedHelperVersion = 28;
    static constexpr qint64 kLiveSecs = 45;

    // ---- the groups

    struct Registration {
        RegistrationState registrationState = RegistrationState::idle;
        std::optional<qint64> vid;
        std::optional<qint64> accountId;
        std::optional<qint64> userId;
        std::optional<QString> email;
        // The last registration or VPN-mode error shown to the user.
        std::optional<QString> errorMessage;
    };
    struct Tunnel {
        TunnelState tunnelState = TunnelState::notStarted;
        std::optional<QString> tunnelAddress;
        std::optional<QString> tunnelError;
        // This device's overlay IPv4 as the coordination server lists it.
        QString myOverlayIpv4;
        std::optional<qint64> vpnExitVid;
        bool shareAsExitNode = false;
    };
    // The account's devices as the last tick saw them, and this device's share grants.
    struct Devices {
        QList<coordinator::RemoteDevice> devices;  // the other devices
        std::optional<coordinator::RemoteDevice> selfDevice;
        QList<coordinator::DeviceShareGrant> myGrants;
        QStringList guestAddrs;  // overlay addresses of guests with the AI capability
        // The list was fetched at least once for this registration (an empty list before
        // that says nothing about the account).
        bool devicesLoaded = false;
        // The number of devices the server listed while that was more than this device
        // takes (kMaxDevices); none while the list fits. The peers stay as they were.
        std::optional<qint64> tooManyDevices;
        // Why the last tick got no device list it could take: the server's answer did
        // not come whole within the request's deadline, or passed the list's size cap.
        // None once a list arrives. The peers stay as they were meanwhile.
        std::optional<DeviceListError> error;
    };
    struct Helper {
        bool installInProgress = false;
        bool helperUpdating = false;
        bool helperChecked = false;
    };
    // The sign-in; its progress is shown by the login window's waiting view.
    struct Login {
        bool loggedIn = false;
        std::optional<QString> loginStatus;
        bool loginCancelled = false;
    };
    struct Talk {
        std::optional<QString> talkRoot;
        bool talkInitialised = false;
    };
    struct Shares {
        QList<service_client::ShareFolder> shares;
    };
    // What the tick remembers between passes; nobody but the state writes it.
    struct TickMemory {
        bool registeredWithWg = false;
        std::optional<QString> lastRegSignature;
        QStringList lastCapsSig;
        int lastPeerCount = 0;
        int emptyPeerStreak = 0;
        QString lastFolderAclSig;
    };

    // The collaborators belong to the root, which outlives the state.
    MacosAppState(AppTime& time, MacosNative& native, coordinator::CoordinatorClient& coordinator,
                  service_client::ServiceClient& daemon, FolderAclStore& folderAcl,
                  RoomShareRegistry& roomShares, Options options = {}, QObject* parent = nullptr);
    ~MacosAppState() override;

    const Registration& registration() const { return registration_; }
    const Tunnel& tunnel() const { return tunnel_; }
    const Devices& devices() const { return devices_; }
    const Helper& helper() const { return helper_; }
    const Login& login() const { return login_; }
    const Talk& talk() const { return talk_; }
    // Who may open this device's shares, and the shares behind rooms (the root's).
    FolderAclStore& folderAcl() const { return folderAcl_; }
    RoomShareRegistry& roomShares() const { return roomShares_; }
    const Shares& shares() const { return shares_; }
    const TickMemory& tickMemory() const { return tick_; }
    // The local host name, read once at creation.
    const QString& hostname() const { return hostname_; }
    MacosNative& native() const { return native_; }
    // What the user is told of a device list that was not applied (too many devices, too
    // slow, too large); empty while the lists arrive and fit.
    QString deviceListLabel() const;

    // The chat room service's part of the tick; nullptr takes it out.
    void setChatSync(ChatSync* chat);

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
    // What the restore leaves for a registration file naming `vid` (and the account,
    // when given): registered, nothing started. The headless driver and tests stand in
    // for the file with it.
    void adoptRegistration(qint64 vid, std::optional<qint64> accountId);
    // What a finished browser sign-in leaves before the device registers: the account
    // and user the registration goes under, and the e-mail. The headless driver and
    // tests stand in for the browser with it.
    void adoptSignIn(qint64 accountId, qint64 userId, std::optional<QString> email);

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
    // setShareAsExitNode, handing back the daemon's refusal of the gate role (also left in
    // errorMessage, where an earlier refusal may already stand in the same words); none
    // when the daemon took it or was not asked.
    QCoro::Task<std::optional<QString>> switchExitGate(bool on);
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
    // The same on a local event loop, for a teardown; false when `limit` passed first.
    bool drain(std::chrono::milliseconds limit);

  signals:
    void registrationChanged();
    void tunnelChanged();
    void devicesChanged();
    void helperChanged();
    void loginChanged();
    void talkChanged();
    void sharesChanged();
    // After every announcement, once.
    void changed();

  private:
    enum Group : unsigned {
        kRegistration = 1u << 0,
        kTunnel = 1u << 1,
        kDevices = 1u << 2,
        kHelper = 1u << 3,
        kLogin = 1u << 4,
        kTalk = 1u << 5,
        kShares = 1u << 6,
    };

    // Writable views of the groups; each marks its group for the next notify(). The
    // state machines' own members are written only by their writers below.
    Registration& registrationW() { return dirty(kRegistration, registration_); }
    Tunnel& tunnelW() { return dirty(kTunnel, tunnel_); }
    Devices& devicesW() { return dirty(kDevices, devices_); }
    Helper& helperW() { return dirty(kHelper, helper_); }
    Login& loginW() { return dirty(kLogin, login_); }
    Talk& talkW() { return dirty(kTalk, talk_); }
    Shares& sharesW() { return dirty(kShares, shares_); }
    template <typename G>
    G& dirty(Group g, G& group) {
        dirty_ |= g;
        return group;
    }
    // Announces the groups written since the last call, then changed().
    void notify();
    void setRegistrationState(RegistrationState now);
    void setTunnelState(TunnelState now);
    // The group resets of a device that leaves its registration behind.
    void forgetRegistration();
    void resetTunnel();
    void resetDevices();
    void resetTickMemory();

    void detach(QCoro::Task<> task);
    // Periodic work that runs one pass at a time beside the tick's section: asked while a
    // pass runs, it runs once more after it, with what was asked last. A server that
    // holds one such call holds up neither the others nor the next device list. A failure
    // that escapes a pass is logged under the lane's name, and the next pass still runs.
    struct Lane {
        explicit Lane(QString n) : name(std::move(n)) {}
        QString name;
        bool running = false;
        std::function<QCoro::Task<>()> next;
    };
    void runInLane(Lane& lane, std::function<QCoro::Task<>()> pass);
    // A failure that ended one step of a pass (a tick group, a refresh, a push): logged
    // as "<step> error: <what>", at most once a minute for the same text.
    void stepFailed(const QString& step, const std::exception& e);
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
    // The device-list group of the tick (B), in its phases below; the decisions are the
    // pure functions of device_sync.h.
    QCoro::Task<> syncDevicesAndPeers(qint64 myVid, qint64 account);
    // The account's device list; SkipGroup when the fetch failed or the list is larger
    // than this device takes (the user is told).
    QCoro::Task<QList<coordinator::RemoteDevice>> fetchDeviceList(qint64 account);
    // This device's overlay address as the server lists it, unless it may not be ours;
    // an active tunnel starts again on a new one.
    void adoptOwnAddress(const std::optional<coordinator::RemoteDevice>& self);
    // This device's grants: the guests' capabilities (sent when they changed), the relay
    // allowlist, folder access and the chat room service's account.
    QCoro::Task<> applyGrants(std::optional<coordinator::RemoteDevice> self,
                              QList<coordinator::RemoteDevice> all, qint64 account);
    // The room channel's listen address on this device's overlay ULA, and the names the
    // account's list gives the devices it may hear from.
    void updateTalkListen(const QList<coordinator::RemoteDevice>& devices);
    // The other devices as the daemon's peers: checked, held back while a list that
    // suddenly came back empty may be a server hiccup, then sent.
    QCoro::Task<> sendPeers(QList<coordinator::RemoteDevice> others);
    QCoro::Task<> syncRelayProof(qint64 myVid, qint64 account);
    // The heartbeat, one at a time.
    void reportPresence();
    // The groups after the device list: the relay pool (C) and the relay-serving proof (D).
    QCoro::Task<> syncRelays(qint64 myVid, qint64 account);
    // What the last device-list fetch leaves the user told.
    void setDeviceListError(std::optional<DeviceListError> e);
    QCoro::Task<> sendGuestCaps(QList<service_client::GuestCap> caps, QStringList sig);
    // Told once each while they last: the list comes again every tick.
    void logOnce(const QString& topic, const QStringList& lines);

    QCoro::Task<> ensureHelperUpToDate();
    void applyStartAnswer(const service_client::TunnelStartResult& r);
    QCoro::Task<bool> probeDaemon();

    Json talkCall(const QString& answer) const;

    AppTime& time_;
    MacosNative& native_;
    coordinator::CoordinatorClient& coordinator_;
    service_client::ServiceClient& daemon_;
    FolderAclStore& folderAcl_;
    RoomShareRegistry& roomShares_;
    Options opt_;
    ChatSync* chat_ = nullptr;

    Registration registration_;
    Tunnel tunnel_;
    Devices devices_;
    Helper helper_;
    Login login_;
    Talk talk_;
    Shares shares_;
    TickMemory tick_;
    const QString hostname_;
    unsigned dirty_ = 0;
    QHash<QString, QStringList> loggedOnce_;

    std::unique_ptr<AppTimer> syncTimer_;
    std::unique_ptr<MeshCoreIsolate> coreWorker_;
    // Fires when a synchronisation pass ends or a piece of detached work ends.
    AnyOf progress_;
    bool sectionRunning_ = false;
    bool followUpWanted_ = false;
    quint64 sectionsStarted_ = 0;
    quint64 sectionsDone_ = 0;
    bool lastSectionRan_ = false;
    Lane presenceLane_{QStringLiteral("presence lane")};
    Lane relayLane_{QStringLiteral("relay lane")};
    ThrottledLog failures_;
    // Last: it goes first, waiting for the work that still uses everything above.
    TaskScope tasks_;
};

}  // namespace vq::app
