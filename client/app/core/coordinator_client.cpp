#include "core/coordinator_client.h"

#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <map>
#include <set>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "core/answer_cap.h"
#include "core/app_log.h"
#include "core/overlay_address.h"
#include "util/app_paths.h"
#include "util/json_fields.h"
#include "util/signal_wait.h"

namespace vq::app::coordinator {

namespace jf = vq::app::json;
using namespace std::chrono;

namespace {

constexpr int kMaxInFlight = 2;
constexpr int kTransferTimeoutMs = 20000;
// No answer of the server is held in memory past these sizes, however much it sends.
constexpr qint64 kAnswerCap = qint64(1) << 20;

// The one client of the coordination server and the queue in front of it.
struct Http {
    QNetworkAccessManager* nam = nullptr;
    quint64 generation = 0;
    int inFlight = 0;
    QList<QPointer<QNetworkReply>> replies;
    // Requests still reading their reply, by manager: a manager replaced by a reset is
    // deleted only once the last of them is done, since its replies die with it.
    QHash<QNetworkAccessManager*, int> users;
    AnyOf slotFreed;
    QString token;
    Sleeper sleeper;
    milliseconds connectTimeout{10000};
};

Http& http() {
    static Http* h = new Http;  // lives as long as the process
    return *h;
}

QSslConfiguration sslConfiguration() {
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    // A development server's CA joins the system's trust; verification stays on.
    QString ca = qEnvironmentVariable("CORVANE_COORD_CA");
    if (!ca.isEmpty()) c.addCaCertificates(QSslCertificate::fromPath(ca, QSsl::Pem));
    c.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return c;
}

QNetworkAccessManager* manager() {
    auto& h = http();
    if (!h.nam) {
        h.nam = new QNetworkAccessManager;
        h.nam->setTransferTimeout(kTransferTimeoutMs);
    }
    return h.nam;
}

struct Answer {
    int status = 0;
    QByteArray body;
};

struct Req {
    QByteArray verb;
    QString pathAndQuery;
    std::optional<Json> body;
    bool utf8Charset = false;
    qint64 maxAnswer = kAnswerCap;  // a longer answer is aborted and counts as a failure
};

// One request through the shared client; none on a network failure or time-out, after
// which the client has been reset. Callers build the request in a local first: gcc 12
// mishandles temporaries with destructors inside co_await expressions.
QCoro::Task<std::optional<Answer>> send(Req r) {
    auto& h = http();
    while (h.inFlight >= kMaxInFlight) co_await waitAny(&h.slotFreed, hours(24));
    ++h.inFlight;
    const quint64 generation = h.generation;

    QNetworkAccessManager* const nam = manager();
    ++h.users[nam];
    QNetworkRequest req(QUrl(coordinatorOrigin() + r.pathAndQuery));
    req.setSslConfiguration(sslConfiguration());
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (!h.token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + h.token.toUtf8());
    QNetworkReply* reply;
    if (r.body) {
        req.setHeader(QNetworkRequest::ContentTypeHeader,
                      r.utf8Charset ? "application/json; charset=utf-8" : "application/json");
        QByteArray bytes =
            QByteArray::fromStdString(r.body->dump(-1, ' ', false, Json::error_handler_t::replace));
        reply = nam->sendCustomRequest(req, r.verb, bytes);
    } else {
        reply = nam->sendCustomRequest(req, r.verb);
    }
    h.replies.append(reply);
    CappedBody body(reply, r.maxAnswer);
    QTimer connectLimit;
    connectLimit.setSingleShot(true);
    QObject::connect(&connectLimit, &QTimer::timeout, reply, &QNetworkReply::abort);
    QObject::connect(reply, &QNetworkReply::requestSent, &connectLimit, &QTimer::stop);
    connectLimit.start(h.connectTimeout);
    if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
    connectLimit.stop();

    h.replies.removeAll(reply);
    --h.inFlight;
    emit h.slotFreed.fired();
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    std::optional<Answer> out;
    if (body.exceeded())
        coreLog(QStringLiteral("coordination answer to %1 passed %2 bytes — aborted")
                    .arg(r.pathAndQuery.section(u'?', 0, 0))
                    .arg(body.cap()));
    else if (status.isValid() && reply->error() != QNetworkReply::OperationCanceledError)
        out = Answer{status.toInt(), body.take()};
    reply->deleteLater();
    if (--h.users[nam] == 0 && nam != h.nam) {
        h.users.remove(nam);
        nam->deleteLater();
    }
    if (!out && generation == h.generation) resetCoordinatorHttp();
    co_return out;
}

// The decoded answer of a 200, or none; a body that does not decode resets the client.
std::optional<Json> json200(const std::optional<Answer>& a) {
    if (!a || a->status != 200) return std::nullopt;
    Json j = Json::parse(a->body.begin(), a->body.end(), nullptr, false);
    if (j.is_discarded()) throw jf::FieldError("answer is not JSON");
    return j;
}

// The catch-all around each answer: a body that does not decode resets the shared
// client and gives the neutral result.
template <typename T, typename F>
T decodeOr(const std::optional<Answer>& a, T neutral, F decode) {
    try {
        auto j = json200(a);
        if (!j) return neutral;
        return decode(*j);
    } catch (const std::exception&) {
        resetCoordinatorHttp();
        return neutral;
    }
}

QString num(qint64 v) {
    return QString::number(v);
}

std::string s(const QString& q) {
    return jf::toStd(q);
}

QCoro::Task<std::optional<Answer>> postRoomInvite(Json body) {
    Req req{"POST", QStringLiteral("/v1/membership"), std::move(body)};
    co_return co_await send(std::move(req));
}

std::optional<RoomRedeem> redeemFrom(const Json& j) {
    if (!jf::isTrue(j, "ok")) return std::nullopt;
    return RoomRedeem{jf::integer(j, "shared_virtual_id", 0), jf::text(j, "room_id"),
                      jf::integer(j, "owner_account", 0)};
}

}  // namespace

// ---------------------------------------------------------------- records

QList<RemoteDevice> devicesFromAnswer(const Json& answer) {
    QList<RemoteDevice> out;
    for (const auto& d : jf::list(answer, "devices")) out.append(RemoteDevice::fromJson(d));
    return out;
}

QList<RelayCandidate> relaysFromAnswer(const Json& answer) {
    QList<RelayCandidate> out;
    for (const auto& r : jf::list(answer, "relays")) {
        // An element of another shape is skipped.
        if (!r.is_object()) continue;
        try {
            auto c = RelayCandidate::fromJson(r);
            if (!c.address.isEmpty()) out.append(c);
        } catch (const jf::FieldError&) {
        }
    }
    return out;
}

QMap<qint64, QString> presenceFromAnswer(const Json& answer) {
    QMap<qint64, QString> out;
    for (const auto& d : jf::list(answer, "devices")) {
        qint64 vid = jf::integer(d, "virtual_id", 0);
        QString state = jf::text(d, "state");
        if (vid != 0 && !state.isEmpty()) out.insert(vid, state);
    }
    return out;
}

std::optional<QList<JoinedRoom>> joinedRoomsFromAnswer(const Json& answer) {
    if (!jf::isTrue(answer, "ok")) return std::nullopt;
    const Json* rooms = jf::member(answer, "rooms");
    if (!rooms || !rooms->is_array()) return std::nullopt;
    QList<JoinedRoom> out;
    for (const auto& r : *rooms) {
        // An element of another shape is skipped.
        if (!r.is_object()) continue;
        try {
            JoinedRoom room{jf::integer(r, "shared_virtual_id", 0), jf::text(r, "room_id"),
                            jf::integer(r, "owner_account", 0)};
            if (!room.roomId.isEmpty() && room.sharedVirtualId != 0) out.append(room);
        } catch (const jf::FieldError&) {
        }
    }
    return out;
}

OidcConfig oidcConfigFromAnswer(const Json& answer) {
    OidcConfig c;
    for (const auto& p : jf::texts(answer, "providers")) c.providers.insert(p);
    c.loginBase = jf::text(answer, "login_base");
    return c;
}

Json relayAllowlistFromDevices(const QList<RemoteDevice>& devices) {
    std::set<std::string> own;
    std::map<std::string, std::set<std::string>> grants;
    for (const auto& d : devices) {
        if (d.sharedFromAccount || !d.hasWgKey()) continue;
        own.insert(s(d.wgPublicKey.toLower()));
        for (const auto& p : d.crossMeshPeers) {
            if (p.origin != QStringLiteral("share") || !usableKey(p.wgPublicKey)) continue;
            grants[s(d.wgPublicKey)].insert(s(p.wgPublicKey.toLower()));
        }
    }
    Json out;
    out["own"] = Json(std::vector<std::string>(own.begin(), own.end()));
    Json g = Json::array();
    for (const auto& [key, peers] : grants) {
        Json e;
        e["device_key"] = key;
        e["peer_keys"] = Json(std::vector<std::string>(peers.begin(), peers.end()));
        g.push_back(std::move(e));
    }
    out["grants"] = std::move(g);
    return out;
}

// ---------------------------------------------------------------- the shared client

void resetCoordinatorHttp() {
    auto& h = http();
    if (!h.nam) return;
    ++h.generation;
    QNetworkAccessManager* old = h.nam;
    h.nam = nullptr;
    const auto replies = h.replies;
    h.replies.clear();
    // Aborting finishes each reply, so its request ends with the neutral result before
    // the manager goes.
    for (const auto& r : replies)
        if (r && r->isRunning()) r->abort();
    // Otherwise the last request still using it deletes it.
    if (h.users.value(old) == 0) {
        h.users.remove(old);
        old->deleteLater();
    }
}

void setCoordinatorSessionToken(const QString& token) {
    http().token = token;
}

void setCoordinatorSleeper(Sleeper sl) {
    http().sleeper = std::move(sl);
}

void setCoordinatorConnectTimeout(milliseconds t) {
    http().connectTimeout = t;
}

// ---------------------------------------------------------------- requests

QCoro::Task<std::optional<QList<RemoteDevice>>> fetchDevices(qint64 accountId) {
    using R = std::optional<QList<RemoteDevice>>;
    Req req{"GET", "/v1/devices?account_id=" + num(accountId)};
    req.maxAnswer = kDevicesAnswerCap;
    auto a = co_await send(std::move(req));
    co_return decodeOr<R>(a, std::nullopt, [](const Json& j) -> R { return devicesFromAnswer(j); });
}

QCoro::Task<bool> updateDeviceMetadata(const QString& deviceName, const QString& osInfo,
                                       qint64 vid) {
    Json body;
    body["virtual_id"] = vid;
    body["device_name"] = s(deviceName);
    body["os_info"] = s(osInfo);
    Req req{"PATCH", QStringLiteral("/v1/devices"), std::move(body), true};
    auto a = co_await send(std::move(req));
    co_return a && a->status == 200;
}

QCoro::Task<bool> reportPresence(bool aiHostServing, qint64 vid) {
    Json body;
    body["virtual_id"] = vid;
    if (aiHostServing) body["ai_host_serving"] = true;
    Req req{"POST", QStringLiteral("/v1/presence"), std::move(body)};
    auto a = co_await send(std::move(req));
    co_return a && a->status == 200;
}

QCoro::Task<std::optional<QMap<qint64, QString>>> fetchRoomPresence(qint64 accountId,
                                                                    const QString& roomId,
                                                                    const QList<qint64>& vids) {
    using R = std::optional<QMap<qint64, QString>>;
    const QString room = roomId.trimmed();
    if (room.isEmpty()) co_return QMap<qint64, QString>{};
    QStringList asked;
    QSet<qint64> seen;
    for (qint64 v : vids) {
        if (v == 0 || seen.contains(v)) continue;
        seen.insert(v);
        asked << num(v);
        if (asked.size() == 64) break;
    }
    if (asked.isEmpty()) co_return QMap<qint64, QString>{};
    Req req{"GET", "/v1/presence?room_id=" + QString::fromLatin1(QUrl::toPercentEncoding(room)) +
                       "&account_id=" + num(accountId) + "&virtual_id=" + asked.join(',')};
    auto a = co_await send(std::move(req));
    co_return decodeOr<R>(a, std::nullopt,
                          [](const Json& j) -> R { return presenceFromAnswer(j); });
}

QCoro::Task<std::optional<QList<RelayCandidate>>> fetchRelayPool(qint64 accountId, qint64 selfVid) {
    using R = std::optional<QList<RelayCandidate>>;
    Req req{"GET", "/v1/relay-pool?account_id=" + num(accountId) + "&self=" + num(selfVid)};
    auto a = co_await send(std::move(req));
    co_return decodeOr<R>(a, std::nullopt, [](const Json& j) -> R { return relaysFromAnswer(j); });
}

QCoro::Task<bool> reportRelayServing(const RelayServingProof& p) {
    Json body;
    body["account_id"] = p.accountId;
    body["virtual_id"] = p.virtualId;
    body["cert_fp"] = s(p.certFp);
    body["external_port"] = p.externalPort;
    body["identity_public_key"] = s(p.identityPublicKey);
    body["counter"] = p.counter;
    body["signature"] = s(p.signature);
    Req req{"POST", QStringLiteral("/v1/relay-serving"), std::move(body)};
    auto a = co_await send(std::move(req));
    co_return a && a->status == 200;
}

QCoro::Task<std::optional<qint64>> fetchAccountAiHost(qint64 accountId) {
    using R = std::optional<qint64>;
    Req req{"GET", "/v1/account/ai-host?account_id=" + num(accountId)};
    auto a = co_await send(std::move(req));
    co_return decodeOr<R>(a, std::nullopt, [](const Json& j) -> R {
        if (!jf::isTrue(j, "ok")) return std::nullopt;
        return jf::integer(j, "ai_host_vid", 0);
    });
}

QCoro::Task<bool> setAccountAiHost(qint64 accountId, qint64 vid,
                                   std::function<void(const QString&)> log) {
    Json body;
    body["account_id"] = accountId;
    body["ai_host_vid"] = vid;
    Req req{"PUT", QStringLiteral("/v1/account/ai-host"), std::move(body)};
    auto a = co_await send(std::move(req));
    if (!a) {
        if (log) log(QStringLiteral("ai-host PUT threw: request failed"));
        co_return false;
    }
    bool ok = false;
    try {
        if (a->status == 200) {
            Json j = Json::parse(a->body.begin(), a->body.end());
            ok = jf::isTrue(j, "ok");
        }
    } catch (const std::exception& e) {
        resetCoordinatorHttp();
        if (log) log(QStringLiteral("ai-host PUT threw: ") + QString::fromUtf8(e.what()));
        co_return false;
    }
    if (log)
        log(QStringLiteral("ai-host PUT -> %1 account=%2 vid=%3 ok=%4")
                .arg(a->status)
                .arg(accountId)
                .arg(vid)
                .arg(ok ? QStringLiteral("true") : QStringLiteral("false")));
    co_return ok;
}

QCoro::Task<std::optional<QString>> issueRoomInviteToken(qint64 capabilities, qint64 sharedVid,
                                                         qint64 ownerAccountId,
                                                         const QString& roomId) {
    using R = std::optional<QString>;
    Json body;
    body["kind"] = "room_invite_create";
    body["shared_virtual_id"] = sharedVid;
    body["owner_account_id"] = ownerAccountId;
    body["room_id"] = s(roomId);
    body["single_use"] = true;
    body["expires_at"] = 0;
    if (capabilities != 0) body["capabilities"] = capabilities;
    auto a = co_await postRoomInvite(std::move(body));
    co_return decodeOr<R>(a, std::nullopt, [](const Json& j) -> R {
        if (!jf::isTrue(j, "ok")) return std::nullopt;
        return jf::optText(j, "token");
    });
}

QCoro::Task<std::optional<RoomInviteCode>> issueRoomInviteCode(qint64 sharedVid,
                                                               qint64 ownerAccountId,
                                                               const QString& roomId) {
    using R = std::optional<RoomInviteCode>;
    Json body;
    body["kind"] = "room_invite_create";
    body["shared_virtual_id"] = sharedVid;
    body["owner_account_id"] = ownerAccountId;
    body["room_id"] = s(roomId);
    body["code_invite"] = true;
    auto a = co_await postRoomInvite(std::move(body));
    co_return decodeOr<R>(a, std::nullopt, [](const Json& j) -> R {
        if (!jf::isTrue(j, "ok")) return std::nullopt;
        RoomInviteCode c{jf::text(j, "code"), jf::number(j, "expires_at", 0)};
        if (c.code.isEmpty()) return std::nullopt;
        return c;
    });
}

QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteToken(qint64 granteeAccountId,
                                                             const QString& token) {
    using R = std::optional<RoomRedeem>;
    Json body;
    body["kind"] = "room_invite_redeem";
    body["token"] = s(token);
    body["grantee_account_id"] = granteeAccountId;
    auto a = co_await postRoomInvite(std::move(body));
    co_return decodeOr<R>(a, std::nullopt, [](const Json& j) -> R { return redeemFrom(j); });
}

QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteCode(const QString& code,
                                                            qint64 granteeAccountId) {
    using R = std::optional<RoomRedeem>;
    Json body;
    body["kind"] = "room_invite_redeem_code";
    body["code"] = s(code);
    body["grantee_account_id"] = granteeAccountId;
    auto a = co_await postRoomInvite(std::move(body));
    co_return decodeOr<R>(a, std::nullopt, [](const Json& j) -> R { return redeemFrom(j); });
}

QCoro::Task<bool> revokeRoomInviteCode(const QString& code, qint64 ownerAccountId) {
    Json body;
    body["kind"] = "room_invite_revoke";
    body["code"] = s(code);
    body["owner_account_id"] = ownerAccountId;
    auto a = co_await postRoomInvite(std::move(body));
    co_return decodeOr<bool>(a, false, [](const Json& j) { return jf::isTrue(j, "ok"); });
}

QCoro::Task<bool> releaseRoomInviteGrant(qint64 granteeAccountId, qint64 sharedVid,
                                         const QString& roomId) {
    Json body;
    body["kind"] = "room_invite_release";
    body["shared_virtual_id"] = sharedVid;
    body["grantee_account_id"] = granteeAccountId;
    if (!roomId.isEmpty()) body["room_id"] = s(roomId);
    auto a = co_await postRoomInvite(std::move(body));
    co_return decodeOr<bool>(a, false, [](const Json& j) { return jf::isTrue(j, "ok"); });
}

QCoro::Task<std::optional<QList<JoinedRoom>>> fetchJoinedRooms(qint64 granteeAccountId) {
    using R = std::optional<QList<JoinedRoom>>;
    if (granteeAccountId == 0) co_return std::nullopt;
    Json body;
    body["kind"] = "room_invite_joined";
    body["grantee_account_id"] = granteeAccountId;
    auto a = co_await postRoomInvite(std::move(body));
    co_return decodeOr<R>(a, std::nullopt,
                          [](const Json& j) -> R { return joinedRoomsFromAnswer(j); });
}

QCoro::Task<OidcConfig> fetchOidcConfig() {
    static const milliseconds waits[] = {milliseconds(0), milliseconds(2000), milliseconds(5000)};
    QString lastError;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            auto& h = http();
            const milliseconds wait = waits[attempt];
            if (h.sleeper) {
                auto sleep = h.sleeper(wait);
                co_await sleep;
            } else {
                co_await QCoro::sleepFor(wait);
            }
        }
        try {
            Req req{"GET", QStringLiteral("/v1/auth/oidc/providers")};
            auto a = co_await send(std::move(req));
            if (!a) throw std::runtime_error("network error");
            if (a->status != 200)
                throw std::runtime_error("OIDC providers HTTP " + std::to_string(a->status));
            Json j = Json::parse(a->body.begin(), a->body.end());
            co_return oidcConfigFromAnswer(j);
        } catch (const std::exception& e) {
            resetCoordinatorHttp();
            lastError = QString::fromUtf8(e.what());
        }
    }
    OidcConfig c;
    c.error = lastError;
    co_return c;
}

std::optional<SignInGrant> signInGrantFromAnswer(const Json& j) {
    if (!jf::isTrue(j, "ok")) return std::nullopt;
    const Json* token = jf::member(j, "session_token");
    const Json* account = jf::member(j, "account_id");
    const Json* user = jf::member(j, "user_id");
    if (!token || !token->is_string() || token->get_ref<const std::string&>().empty() || !account ||
        !account->is_number_integer() || !user || !user->is_number_integer())
        return std::nullopt;
    SignInGrant g;
    g.sessionToken = jf::toQString(*token);
    g.accountId = account->get<qint64>();
    g.userId = user->get<qint64>();
    const Json* email = jf::member(j, "email");
    if (email && email->is_string()) g.email = jf::toQString(*email);
    return g;
}

QCoro::Task<std::optional<SignInGrant>> exchangeSignInCode(const QString& code) {
    using R = std::optional<SignInGrant>;
    Json body;
    body["code"] = s(code);
    Req req{"POST", QStringLiteral("/v1/auth/oidc/exchange"), std::move(body)};
    auto a = co_await send(std::move(req));
    co_return decodeOr<R>(a, std::nullopt,
                          [](const Json& j) -> R { return signInGrantFromAnswer(j); });
}

}  // namespace vq::app::coordinator
