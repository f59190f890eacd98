#pragma once
// Client of the coordination server: one shared HTTP client, one coroutine per request,
// the records its answers become, and the relay allowlist built from the device list.
//
// Every request runs inside one catch-all: a network error, a time-out or an answer
// that does not decode resets the shared client (a stalled connection never survives a
// failure) and gives the call's neutral result. The device, relay-pool and presence
// fetches say "failed" (std::nullopt) apart from "nothing there" (an empty list).
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/device_records.h"
#include "core/service_client.h"

namespace vq::app::coordinator {

using Json = nlohmann::ordered_json;
using RelayCandidate = service_client::RelayCandidate;

struct RoomRedeem {
    qint64 sharedVirtualId = 0;
    QString roomId;
    qint64 ownerAccount = 0;
};
struct RoomInviteCode {
    QString code;
    qint64 expiresAt = 0;
};
using JoinedRoom = RoomRedeem;
struct OidcConfig {
    QSet<QString> providers;
    QString loginBase;
    std::optional<QString> error;
};
// What the server gives for a browser sign-in's one-time code.
struct SignInGrant {
    QString sessionToken;
    qint64 accountId = 0;
    qint64 userId = 0;
    QString email;
};

// ---- the shared client

// Drops the shared client at once; requests in flight end with their neutral result.
void resetCoordinatorHttp();
// "Authorization: Bearer <token>" on every request once set (empty: none).
void setCoordinatorSessionToken(const QString& token);
// How fetchOidcConfig waits between attempts; tests record the waits.
using Sleeper = std::function<QCoro::Task<>(std::chrono::milliseconds)>;
void setCoordinatorSleeper(Sleeper s);
// The 10 s connect limit (tests shorten it).
void setCoordinatorConnectTimeout(std::chrono::milliseconds t);

// ---- requests

// The device list's answer is read up to this size; a longer one is aborted (none).
inline constexpr qint64 kDevicesAnswerCap = qint64(8) << 20;
QCoro::Task<std::optional<QList<RemoteDevice>>> fetchDevices(qint64 accountId);
QCoro::Task<bool> updateDeviceMetadata(const QString& deviceName, const QString& osInfo,
                                       qint64 vid);
QCoro::Task<bool> reportPresence(bool aiHostServing, qint64 vid);
QCoro::Task<std::optional<QMap<qint64, QString>>> fetchRoomPresence(qint64 accountId,
                                                                    const QString& roomId,
                                                                    const QList<qint64>& vids);
QCoro::Task<std::optional<QList<RelayCandidate>>> fetchRelayPool(qint64 accountId, qint64 selfVid);
struct RelayServingProof {
    qint64 accountId = 0;
    QString certFp;
    qint64 counter = 0;
    qint64 externalPort = 0;
    QString identityPublicKey;
    QString signature;
    qint64 virtualId = 0;
};
QCoro::Task<bool> reportRelayServing(const RelayServingProof& proof);
QCoro::Task<std::optional<qint64>> fetchAccountAiHost(qint64 accountId);
QCoro::Task<bool> setAccountAiHost(qint64 accountId, qint64 vid,
                                   std::function<void(const QString&)> log);
QCoro::Task<std::optional<QString>> issueRoomInviteToken(qint64 capabilities, qint64 sharedVid,
                                                         qint64 ownerAccountId,
                                                         const QString& roomId);
QCoro::Task<std::optional<RoomInviteCode>> issueRoomInviteCode(qint64 sharedVid,
                                                               qint64 ownerAccountId,
                                                               const QString& roomId);
QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteToken(qint64 granteeAccountId,
                                                             const QString& token);
QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteCode(const QString& code,
                                                            qint64 granteeAccountId);
QCoro::Task<bool> revokeRoomInviteCode(const QString& code, qint64 ownerAccountId);
QCoro::Task<bool> releaseRoomInviteGrant(qint64 granteeAccountId, qint64 sharedVid,
                                         const QString& roomId);
QCoro::Task<std::optional<QList<JoinedRoom>>> fetchJoinedRooms(qint64 granteeAccountId);
QCoro::Task<OidcConfig> fetchOidcConfig();
// Trades a sign-in's one-time code for a session; none when the server refused it or
// could not be reached.
QCoro::Task<std::optional<SignInGrant>> exchangeSignInCode(const QString& code);

// {"own": [keys], "grants": [{"device_key", "peer_keys"}]} for "set_relay_allowlist".
Json relayAllowlistFromDevices(const QList<RemoteDevice>& devices);

// Answer decoders (also fuzzed): they throw json::FieldError on a bad shape.
QList<RemoteDevice> devicesFromAnswer(const Json& answer);
QList<RelayCandidate> relaysFromAnswer(const Json& answer);
QMap<qint64, QString> presenceFromAnswer(const Json& answer);
std::optional<QList<JoinedRoom>> joinedRoomsFromAnswer(const Json& answer);
OidcConfig oidcConfigFromAnswer(const Json& answer);
std::optional<SignInGrant> signInGrantFromAnswer(const Json& answer);

}  // namespace vq::app::coordinator
