#pragma once
// What the devices view, the connect landing, the drawer's connect button and the
// settings view need of the rest of the app: a plain snapshot of the connection, the
// account's devices and the account, and the operations those screens call. App
// implements it over the application state and the chat room service
// (AppDevicesBackend); tests and the gallery use MemoryDevicesBackend.
//
//   auto backend = std::make_shared<AppDevicesBackend>(state, chat);
//   DevicesSnapshot s = backend->snapshot();          // copied, cheap to keep
//   connect(backend.get(), &DevicesBackend::changed, view, &DevicesSection::rebuildSoon);
//
// Operations throw std::exception with a text for the user when they fail.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

class QWidget;

namespace vq::home {

enum class RegPhase { idle, registering, registered, error };
enum class TunnelPhase { notStarted, starting, active, error, serviceNotRunning };

// The names the log lines carry: "TunnelState.active", "RegistrationState.idle".
QString tunnelPhaseName(TunnelPhase phase);
QString regPhaseName(RegPhase phase);

// Capability bits a device shared from another account carries.
inline constexpr qint64 kCapFolders = 1;
inline constexpr qint64 kCapRemote = 2;
inline constexpr qint64 kCapProjectAi = 4;

// One device of the account's list as the screens show it.
struct NetDevice {
    qint64 vid = 0;
    QString name;                             // may be empty
    QString ipv4;                             // the overlay IPv4; empty when none
    std::optional<qint64> lastSeenSecs;       // none: never seen
    std::optional<qint64> sharedFromAccount;  // none: one of the account's own
    QString sharedFromEmail;
    qint64 sharedCaps = 0;
    bool reachViaRoom = false;  // shared from another account only through a room
    bool canBeExitNode = false;

    bool operator==(const NetDevice&) const = default;
};

struct DevicesSnapshot {
    RegPhase registration = RegPhase::idle;
    TunnelPhase tunnel = TunnelPhase::notStarted;
    std::optional<QString> tunnelError;
    std::optional<QString> errorMessage;  // the last registration or VPN-mode error
    std::optional<qint64> vid;
    QString overlayIpv4;    // as the coordination server lists it; empty: not known
    QString tunnelAddress;  // the adapter's address; empty: none
    QString deviceName;
    QString email;  // empty: not known
    // The account's other devices, and whether the list was fetched at least once.
    QList<NetDevice> devices;
    bool devicesLoaded = false;
    std::optional<qint64> vpnExitVid;
    bool shareAsExitNode = false;
    // The state's own one-line texts, in the current language.
    QString statusLabel;
    QString tunnelStatusLabel;
    // This device uses another device as its room and AI host without borrowing its
    // engine (then it has no projects folder of its own).
    bool isClient = false;
    // The projects folder; none while unset.
    std::optional<QString> projectsRoot;
};

class DevicesBackend : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    virtual DevicesSnapshot snapshot() const = 0;

    // ---- the connection
    virtual QCoro::Task<> connect() = 0;
    virtual QCoro::Task<> disconnect() = 0;
    virtual QCoro::Task<> registerDevice() = 0;
    virtual void retryTunnel() = 0;
    // Choosing an exit that cannot relay throws with the state's message (VPN mode then
    // stays off).
    virtual QCoro::Task<> setVpnMode(std::optional<qint64> exitVid) = 0;
    virtual QCoro::Task<> setShareAsExitNode(bool on) = 0;

    // ---- the desktop
    virtual void log(const QString& line) = 0;
    // Hands the exact text to the desktop's rdp handler; false when none took it.
    virtual QCoro::Task<bool> openRemoteDesktopUrl(QString text) = 0;
    // The folder the view keeps its own small files in ("vq_seen_shares.txt").
    virtual QString supportDir() const = 0;
    // The system folder picker started at `start`, awaited without a nested event loop;
    // empty when cancelled (or when `parent` went while it was open).
    virtual QCoro::Task<QString> pickFolder(QWidget* parent, QString start,
                                            QString confirmText) = 0;

    // ---- rooms, for the settings
    virtual QString defaultProjectsRoot() const = 0;
    virtual QCoro::Task<> saveProjectsRoot(QString path) = 0;
    // Guide chats created.
    virtual QCoro::Task<int> reseedGuides() = 0;
    // Titles of the rooms whose folders lie under `oldRoot` and may move with it.
    virtual QCoro::Task<QStringList> roomsMovableToNewRoot(QString oldRoot) = 0;
    // (moved, failed).
    virtual QCoro::Task<std::pair<int, int>> moveRoomsToNewRoot(QString oldRoot,
                                                                QString newRoot) = 0;
    virtual void attachPendingRoomFolders() = 0;

    // ---- the account
    // Stops this device's exit role and the tunnel (failures are logged, never stop
    // it), clears the rooms of the account and the session, and shows the login page.
    virtual QCoro::Task<> logOut() = 0;

  signals:
    // Anything in the snapshot changed.
    void changed();
};

}  // namespace vq::home
