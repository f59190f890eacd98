#pragma once
// Client of the coordination server: one HTTP client per CoordinatorClient, one
// coroutine per request, the records its answers become, and the relay allowlist built
// from the device list.
//
// Every request goes through one path (send): the endpoint's address from one table,
// the session's bearer token, at most two requests in flight, a 10 s connect limit and
// a 20 s deadline for the whole request, however the server sends (an answer trickled
// a byte at a time ends there too); the answer's body is read in that one place. A
// network error or an answer that does not decode resets the client (a stalled
// connection never survives a failure); a request past its deadline is aborted alone,
// its connection with it, and the others in flight go on. The call's result says what
// it was: the network, the deadline, an answer over its size cap, an HTTP status other
// than 200, an answer that does not decode, or the server's own refusal ("ok" not
// true). "Failed" stays apart from "nothing there" (an empty list).
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/service_client.h"
#include "util/device_records.h"

class QNetworkAccessManager;

namespace vq::app {
class AppTime;
}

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
};
// What the server gives for a browser sign-in's one-time code.
struct SignInGrant {
    QString sessionToken;
    qint64 accountId = 0;
    qint64 userId = 0;
    QString email;
};

struct RelayServingProof {
    qint64 accountId = 0;
    QString certFp;
    qint64 counter = 0;
    qint64 externalPort = 0;
    QString identityPublicKey;
    QString signature;
    qint64 virtualId = 0;
};

// ---- results

enum class FailureKind {
    Network,   // no answer: refused, reset, TLS failed, or the client was reset
    TimedOut,  // the whole answer did not come within the request's deadline
    TooLarge,  // the answer passed the size its endpoint allows
    Status,    // an answer with an HTTP status other than 200
    Decode,    // a 200 whose body is not JSON or not of the expected shape
    Refused,   // a well-formed answer in which the server declined ("ok" not true)
};

struct Failure {
    FailureKind kind;
    int status = 0;  // the HTTP status of Status (and of the answer behind Decode, Refused)
    QString message;
};

// No usable answer came at all: the network, the deadline or the size cap.
bool unanswered(const Failure& f);

template <typename T>
using Result = std::expected<T, Failure>;
struct Done {};

// The server's endpoints; every request names one, so whatever applies per endpoint
// (its path, a limit on its answer) is decided in one table.
enum class Endpoint {
    Devices,        // GET /v1/devices
    DeviceDetails,  // PATCH /v1/devices
    Presence,       // GET and POST /v1/presence
    RelayPool,      // GET /v1/relay-pool
    RelayServing,   // POST /v1/relay-serving
    AccountAiHost,  // GET and PUT /v1/account/ai-host
    Membership,     // POST /v1/membership (room invitations)
    OidcProviders,  // GET /v1/auth/oidc/providers
    OidcExchange,   // POST /v1/auth/oidc/exchange
};
QString pathOf(Endpoint e);
// The device list's answer is read up to this size (every other answer up to 1 MB); a
// longer one is aborted and fails as TooLarge.
inline constexpr qint64 kDevicesAnswerCap = qint64(8) << 20;
// Every request ends within this, from the moment it goes out: connection, request
// and the whole answer.
inline constexpr std::chrono::milliseconds kRequestDeadline{20'000};

// ---- the client

namespace detail {
struct Request;
struct Answer;
}  // namespace detail

class CoordinatorClient {
  public:
    // `time` paces the sign-in configuration's retries.
    explicit CoordinatorClient(AppTime& time);
    ~CoordinatorClient();
    CoordinatorClient(const CoordinatorClient&) = delete;
    CoordinatorClient& operator=(const CoordinatorClient&) = delete;

    // Drops the HTTP client at once; requests in flight end with a network failure.
    void reset();
    // "Authorization: Bearer <token>" on every request once set (empty: none).
    void setSessionToken(const QString& token);
    QString sessionToken() const;
    // The 10 s connect limit (tests shorten it).
    void setConnectTimeout(std::chrono::milliseconds t);
    // The whole request's deadline, kRequestDeadline unless set (tests shorten it); for
    // requests sent from now on.
    void setRequestDeadline(std::chrono::milliseconds t);
    std::chrono::milliseconds requestDeadline() const;

    QCoro::Task<Result<QList<RemoteDevice>>> fetchDevices(qint64 accountId);
    QCoro::Task<Result<Done>> updateDeviceMetadata(const QString& deviceName, const QString& osInfo,
                                                   qint64 vid);
    QCoro::Task<Result<Done>> reportPresence(bool aiHostServing, qint64 vid);
    // At most 64 distinct non-zero ids are asked for; an empty room or list asks nothing.
    QCoro::Task<Result<QMap<qint64, QString>>> fetchRoomPresence(qint64 accountId,
                                                                 const QString& roomId,
                                                                 const QList<qint64>& vids);
    QCoro::Task<Result<QList<RelayCandidate>>> fetchRelayPool(qint64 accountId, qint64 selfVid);
    QCoro::Task<Result<Done>> reportRelayServing(const RelayServingProof& proof);
    QCoro::Task<Result<qint64>> fetchAccountAiHost(qint64 accountId);
    // `log` gets the outcome as the room service logs it.
    QCoro::Task<Result<Done>> setAccountAiHost(qint64 accountId, qint64 vid,
                                               std::function<void(const QString&)> log);
    QCoro::Task<Result<QString>> issueRoomInviteToken(qint64 capabilities, qint64 sharedVid,
                                                      qint64 ownerAccountId, const QString& roomId);
    QCoro::Task<Result<RoomInviteCode>> issueRoomInviteCode(qint64 sharedVid, qint64 ownerAccountId,
                                                            const QString& roomId);
    QCoro::Task<Result<RoomRedeem>> redeemRoomInviteToken(qint64 granteeAccountId,
                                                          const QString& token);
    QCoro::Task<Result<RoomRedeem>> redeemRoomInviteCode(const QString& code,
                                                         qint64 granteeAccountId);
    QCoro::Task<Result<Done>> revokeRoomInviteCode(const QString& code, qint64 ownerAccountId);
    QCoro::Task<Result<Done>> releaseRoomInviteGrant(qint64 granteeAccountId, qint64 sharedVid,
                                                     const QString& roomId);
    // Refused without asking for account 0.
    QCoro::Task<Result<QList<JoinedRoom>>> fetchJoinedRooms(qint64 granteeAccountId);
    // Three attempts, 2 s and 5 s apart; the last attempt's failure when none succeeds.
    QCoro::Task<Result<OidcConfig>> fetchOidcConfig();
    // Trades a sign-in's one-time code for a session.
    QCoro::Task<Result<SignInGrant>> exchangeSignInCode(const QString& code);

  private:
    struct Http;
    QCoro::Task<Result<detail::Answer>> send(detail::Request r);
    // The endings every request shares: the answer decoded, or only its status checked.
    template <typename T, typename F>
    QCoro::Task<Result<T>> ask(detail::Request r, F decode);
    QCoro::Task<Result<Done>> askOk200(detail::Request r);
    QNetworkAccessManager* manager();

    AppTime& time_;
    std::unique_ptr<Http> http_;
};

// The relay allowlist of the account's devices: the own devices' keys (lower case) and,
// per device, the keys of the peers shared with it; both in order.
service_client::RelayAllowlist relayAllowlistFromDevices(const QList<RemoteDevice>& devices);

// Answer decoders (also fuzzed): they throw json::FieldError on a bad shape.
QList<RemoteDevice> devicesFromAnswer(const Json& answer);
QList<RelayCandidate> relaysFromAnswer(const Json& answer);
QMap<qint64, QString> presenceFromAnswer(const Json& answer);
std::optional<QList<JoinedRoom>> joinedRoomsFromAnswer(const Json& answer);
OidcConfig oidcConfigFromAnswer(const Json& answer);
std::optional<SignInGrant> signInGrantFromAnswer(const Json& answer);

// "network error", "HTTP 503", "bad answer: ...", "refused"; for TimedOut and TooLarge
// what happened, as logged.
QString toString(const Failure& f);

}  // namespace vq::app::coordinator
