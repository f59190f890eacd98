#pragma once
// Client of the helper daemon's local request channel (127.0.0.1:17900) and of the
// per-user backup agent (17901): one JSON request per TCP connection, one JSON answer,
// each command a coroutine on the application's event loop returning a small record.
// Right after connecting, the client checks who owns the socket it reached: root on
// 17900; root or this user on 17901.
//
// Failures keep their kind, because callers act on them differently: only a socket
// error means "no daemon there" (tunnel control offers to install the helper, backup
// commands fall back from the agent to the daemon).
//
// The commands and their members are the channel's own records (vq/schema/client.h),
// shared with the daemon; this client only turns them into Qt's types and back.
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>

#include <qcoro/qcorotask.h>

#include "share/backup_records.h"
#include "vq/schema/client.h"

namespace vq::app::service_client {

using Json = nlohmann::ordered_json;

inline constexpr quint16 kDaemonPort = 17900;
inline constexpr quint16 kAgentPort = 17901;

enum class ErrorKind {
    Socket,   // no connection, a refused or impostor peer, no answer in time
    Format,   // empty, not UTF-8, not JSON
    Type,     // JSON but not an object, or a member of the wrong type; or a value the
              // request cannot carry (a virtual id beyond 32 bits)
    Command,  // "<cmd> failed: <error>"
};

struct Error {
    ErrorKind kind;
    QString message;
};

template <typename T>
using Result = std::expected<T, Error>;
struct Done {};
// An answer object (a json cannot stand in std::expected directly: it converts from
// anything, which confuses expected's comparisons).
struct Reply {
    Json json;
};

// Time limits; tests shorten them.
struct Timeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds reply{15000};
    std::chrono::milliseconds tunnelReply{60000};  // start_tunnel, stop_tunnel
};

// ---- records read from answers

struct PeerLiveness {
    qint64 virtualId = 0;
    QString state;
};

struct TunnelStatus {
    bool tunnelActive = false;
    std::optional<QString> address;
    qint64 serviceVersion = 0;
    std::optional<qint64> vpnConsumeVid;
    bool exitCapabilityAvailable = true;
    QList<PeerLiveness> peers;
    static TunnelStatus fromJson(const Json& j);
};

struct WgInfo {
    QString wgPublicKey;
    QStringList candidates;
    qint64 reachabilityGrade = 0;
    qint64 relay443Port = 0;
    QString relay443CertFp;
    static WgInfo fromJson(const Json& j);
};

struct TunnelStartResult {
    bool ok = false;
    std::optional<QString> address;
    std::optional<QString> error;
    static TunnelStartResult fromJson(const Json& j);
};

struct MigratedFile {
    QString path;
    QString hex;
};

// Sent in "set_peers"; "ipv4" and "my_source_ipv4" always as text (empty: none).
struct PeerConfig {
    qint64 virtualId = 0;
    QString wgPublicKey;
    QStringList endpoints;
    QString ipv4;
    QString mySourceIpv4;
    bool live = false;
    // The channel's record; fails when the virtual id does not fit it.
    Result<vq::wg::PeerConfig> toSchema() const;
};

// The daemon's relay candidate record; the coordination client reads it from the
// relay pool.
struct RelayCandidate {
    QString address;
    qint64 transportMode = 0;
    QString certFp;
    // The channel's record; fails when the mode does not fit it.
    Result<vq::wg::RelayCandidate> toSchema() const;
};

// Sent in "set_relay_allowlist": the account's own device keys, and per shared device
// the keys of the peers it may reach through this one.
struct RelayAllowGrant {
    QString deviceKey;
    QStringList peerKeys;
};
struct RelayAllowlist {
    QStringList own;
    QList<RelayAllowGrant> grants;
    vq::helper::SetRelayAllowlist toSchema() const;
};

// Sent in "set_guest_caps": what a guest overlay address may use on this device.
struct GuestCap {
    QString addr;
    qint64 capabilities = 0;
};

// The backup agent's records, which the backup screen's rules read as well.
using vq::app::BackupConfig;
using vq::app::BackupRoot;
using vq::app::BackupRootState;
using vq::app::BackupStatus;

struct BackupIndexRow {
    QString path;
    qint64 size = 0;
    qint64 uploadedMs = 0;
    bool sourceExists = false;
};

// ---- records of core-library answers

struct TalkConnectedPeer {
    static void check(const Json& j);  // nothing of it is kept
};

struct TalkThreadMsg {
    static void check(const Json& j);
};

struct TalkDeviceResult {
    static void check(const Json& j);
};

struct TalkJob {
    QStringList pending;
    static TalkJob fromJson(const Json& j);
};

// Parsing checks the room channel status's shape; nothing of it is kept.
struct TalkProject {
    static void check(const Json& j);
};

struct ShareFolder {
    QString path;
    QString origin = QStringLiteral("legacy");
    qint64 files = 0;
    bool received = false;
    QString nameField;
    bool online = true;
    static ShareFolder fromJson(const Json& j);
    // The given name, else the last non-empty segment of the path.
    QString name() const;
};

// The failure of registering a share, with its code.
struct ShareRegisterException {
    QString code;
    bool unreachable() const { return code.startsWith(QStringLiteral("unreachable")); }
    bool driveLetterNotVisible() const {
        return code.startsWith(QStringLiteral("drive_letter_not_visible"));
    }
    bool needsCredentials() const { return code.startsWith(QStringLiteral("need_credentials")); }
};

// ---- commands

// Each command on a connection of its own; nothing is shared between calls but the
// time limits.
class ServiceClient {
  public:
    explicit ServiceClient(Timeouts timeouts = {}) : timeouts_(timeouts) {}

    Timeouts timeouts() const { return timeouts_; }
    void setTimeouts(const Timeouts& t) { timeouts_ = t; }

    QCoro::Task<Result<TunnelStartResult>> startTunnel(const QString& myIpv4, qint64 virtualId,
                                                       const QString& libraryPath = {});
    QCoro::Task<Result<Done>> stopTunnel();
    QCoro::Task<Result<TunnelStatus>> getStatus();
    QCoro::Task<Result<WgInfo>> getWgInfo();
    QCoro::Task<Result<Done>> setPeers(const QList<PeerConfig>& peers);
    QCoro::Task<Result<Done>> setRelayCandidates(const QList<RelayCandidate>& candidates);
    QCoro::Task<Result<Done>> setRelayAllowlist(const RelayAllowlist& list);
    QCoro::Task<Result<Done>> setGuestCaps(const QList<GuestCap>& caps);
    QCoro::Task<Result<Done>> setVpnConsume(std::optional<qint64> exitVirtualId);
    QCoro::Task<Result<Done>> setExitGateway(bool enabled);
    QCoro::Task<Result<Done>> networkChanged();
    QCoro::Task<Result<QList<MigratedFile>>> migrateLegacy();
    QCoro::Task<Result<BackupStatus>> getBackupStatus();
    QCoro::Task<Result<Done>> setBackupConfig(const BackupConfig& config);
    QCoro::Task<Result<Done>> backupNow();
    QCoro::Task<Result<QList<BackupIndexRow>>> queryBackupIndex(const QString& query);

  private:
    QCoro::Task<Result<Reply>> call(vq::helper::Request request, quint16 port = kDaemonPort);
    // The backup agent, or the daemon when nobody answers on the agent's port.
    QCoro::Task<Result<Reply>> callBackup(vq::helper::Request request);
    QCoro::Task<Result<Done>> checked(vq::helper::Request request);
    QCoro::Task<Result<Done>> unchecked(vq::helper::Request request);
    QCoro::Task<Result<Reply>> okReply(vq::helper::Request request);
    QCoro::Task<Result<Done>> checkedBackup(vq::helper::Request request);

    Timeouts timeouts_;
};

// A line for the daemon's log, with the default time limits; never fails, nobody waits
// for it (the application log's second copy).
void sendLog(const QString& line);
// Log lines still on their way to the daemon.
int logSendsInFlight();
// Ends the log lines still on their way, for the teardown of whoever logged them: a line
// not yet handed over gets up to `limit` to reach a daemon that is up; then nobody waits
// for the daemon's replies any more and every exchange ends, its socket and state freed.
// Runs a local event loop. Returns how many were in flight.
int endLogSends(std::chrono::milliseconds limit = std::chrono::seconds(2));

// The answer decoders, also used by the fuzz target.
Result<Reply> decodeAnswer(const QByteArray& bytes);
// "<cmd> failed: <error or null>" unless "ok" is true.
Result<Done> checkOk(const Json& answer, const char* cmd);

}  // namespace vq::app::service_client
