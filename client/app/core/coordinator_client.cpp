#include "core/coordinator_client.h"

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

// The one client of the coordination server and the queue in front of it.
struct Http {
    QNetworkAccessManager* nam = nullptr;
    quint64 generation = 0;
    int inFlight = 0;
    QList<QPointer<QNetworkReply>> replies;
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

// One request through the shared client; none on a network failure or time-out, after
// which the client has been reset.
QCoro::Task<std::optional<Answer>> send(QByteArray verb, QString pathAndQuery,
                                        std::optional<Json> body = std::nullopt,
                                        bool utf8Charset = false) {
    auto& h = http();
    while (h.inFlight >= kMaxInFlight) co_await waitAny(&h.slotFreed, hours(24));
    ++h.inFlight;
    const quint64 generation = h.generation;

    QNetworkRequest req(QUrl(coordinatorOrigin() + pathAndQuery));
    req.setSslConfiguration(sslConfiguration());
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (!h.token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + h.token.toUtf8());
    QNetworkReply* reply;
    if (body) {
        req.setHeader(QNetworkRequest::ContentTypeHeader,
                      utf8Charset ? "application/json; charset=utf-8" : "application/json");
        QByteArray bytes =
            QByteArray::fromStdString(body->dump(-1, ' ', false, Json::error_handler_t::replace));
        reply = manager()->sendCustomRequest(req, verb, bytes);
    } else {
        reply = manager()->sendCustomRequest(req, verb);
    }
    h.replies.append(reply);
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
    if (status.isValid() && reply->error() != QNetworkReply::OperationCanceledError)
        out = Answer{status.toInt(), reply->readAll()};
    reply->deleteLater();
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

// The catch-all around each request: any decoding failure resets the shared client
// and gives the neutral result.
template <typename T, typename F>
QCoro::Task<T> guarded(T neutral, F body) {
    try {
        co_return co_await body();
    } catch (const std::exception&) {
        resetCoordinatorHttp();
        co_return neutral;
    }
}

QString num(qint64 v) {
    return QString::number(v);
}

std::string s(const QString& q) {
    return jf::toStd(q);
}

QCoro::Task<std::optional<Json>> postRoomInvite(Json body) {
    auto a = co_await send("POST", QStringLiteral("/v1/membership"), std::move(body));
    co_return json200(a);
}

std::optional<RoomRedeem> redeemFrom(const std::optional<Json>& j) {
    if (!j || !jf::isTrue(*j, "ok")) return std::nullopt;
    return RoomRedeem{jf::integer(*j, "shared_virtual_id", 0), jf::text(*j, "room_id"),
                      jf::integer(*j, "owner_account", 0)};
}

}  // namespace

// ---------------------------------------------------------------- records

QStringList endpointsFromCandidates(const Json& candidates) {
    QStringList out;
    if (candidates.is_null()) return out;
    if (!candidates.is_array()) throw jf::FieldError("\"candidates\" is not a list");
    for (const auto& c : candidates) {
        const Json& addr = jf::list(c, "addr");
        if (addr.size() != 4) continue;  // IPv6 candidates are not used
        QStringList bytes;
        for (const auto& b : addr) bytes << QString::number(jf::truncNumber(b, "addr"));
        out << bytes.join('.') + ':' + QString::number(jf::integer(c, "port", 0));
    }
    return out;
}

bool usableKey(const QString& key) {
    return !key.isEmpty() && key != QString(64, '0');
}

DeviceShareGrant DeviceShareGrant::fromJson(const Json& j) {
    DeviceShareGrant g;
    g.granteeIpv4 = u32ToDottedIpv4(quint32(jf::number(j, "grantee_mesh_ipv4", 0)));
    g.capabilities = jf::number(j, "capabilities", 0);
    g.granteeAccountId = jf::number(j, "grantee_account_id", 0);
    g.granteeEmail = jf::text(j, "grantee_email");
    return g;
}

CrossMeshPeer CrossMeshPeer::fromJson(const Json& j) {
    CrossMeshPeer p;
    p.mySourceIpv4 = u32ToDottedIpv4(
        quint32(jf::truncNumber(jf::required(j, "my_source_ipv4"), "my_source_ipv4")));
    p.virtualId = qint64(quint32(jf::truncNumber(jf::required(j, "virtual_id"), "virtual_id")));
    p.wgPublicKey = jf::text(j, "wg_public_key");
    p.endpoints =
        endpointsFromCandidates(jf::member(j, "candidates") ? j.at("candidates") : Json());
    p.peerIpv4 =
        u32ToDottedIpv4(quint32(jf::truncNumber(jf::required(j, "peer_ipv4"), "peer_ipv4")));
    p.origin = jf::text(j, "origin");
    return p;
}

RemoteDevice RemoteDevice::fromJson(const Json& j) {
    RemoteDevice d;
    const Json& vid = jf::required(j, "virtual_id");
    if (!vid.is_number_integer()) throw jf::FieldError("\"virtual_id\" is not an integer");
    d.virtualId = jf::integer(j, "virtual_id", 0);
    d.wgPublicKey = jf::text(j, "wg_public_key");
    d.endpoints =
        endpointsFromCandidates(jf::member(j, "candidates") ? j.at("candidates") : Json());
    d.relayRole = jf::integer(j, "relay_role", 0);
    d.deviceName = jf::text(j, "device_name");
    d.osInfo = jf::text(j, "os_info");
    d.sharedFromAccount = jf::optInteger(j, "shared_from_account");
    d.sharedFromEmail = jf::text(j, "shared_from_email");
    d.sharedCapabilities = jf::number(j, "shared_capabilities", 0);
    d.sharedOrigin = jf::text(j, "shared_origin");
    d.ipv4 = jf::text(j, "ipv4");
    d.lastSeenAgoSecs = jf::optNumber(j, "last_seen_ago_secs");
    d.aiHost = jf::isTrue(j, "ai_host");
    d.aiHostServing = jf::isTrue(j, "ai_host_serving");
    for (const auto& p : jf::list(j, "cross_mesh_peers"))
        d.crossMeshPeers.append(CrossMeshPeer::fromJson(p));
    for (const auto& g : jf::list(j, "shares")) d.shares.append(DeviceShareGrant::fromJson(g));
    return d;
}

bool RemoteDevice::isAndroidDevice() const {
    return osInfo.toLower().startsWith(QStringLiteral("android"));
}

bool RemoteDevice::isIOSDevice() const {
    return osInfo.toLower().startsWith(QStringLiteral("ios"));
}

bool RemoteDevice::hasWgKey() const {
    return usableKey(wgPublicKey);
}

bool RemoteDevice::reachViaRoom() const {
    return sharedFromAccount.has_value() && sharedOrigin == QStringLiteral("room");
}

bool RemoteDevice::canBeExitNode() const {
    return relayRole != 0 && hasWgKey() && !isMobileDevice();
}

QString RemoteDevice::overlayAddress() const {
    if (!ipv4.isEmpty() && ipv4 != QStringLiteral("0.0.0.0")) return ipv4;
    return overlayAddressFor(virtualId);
}

QString RemoteDevice::dialAddress() const {
    if (!ipv4.isEmpty() && ipv4 != QStringLiteral("0.0.0.0")) return ipv4;
    if (virtualId == 0) return {};
    return ulaForVid(virtualId);
}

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
        if (r) r->abort();
    old->deleteLater();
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
    co_return co_await guarded<R>(std::nullopt, [accountId]() -> QCoro::Task<R> {
        auto j = json200(co_await send("GET", "/v1/devices?account_id=" + num(accountId)));
        if (!j) co_return std::nullopt;
        co_return devicesFromAnswer(*j);
    });
}

QCoro::Task<bool> updateDeviceMetadata(const QString& deviceName, const QString& osInfo,
                                       qint64 vid) {
    Json body;
    body["virtual_id"] = vid;
    body["device_name"] = s(deviceName);
    body["os_info"] = s(osInfo);
    auto a = co_await send("PATCH", QStringLiteral("/v1/devices"), std::move(body), true);
    co_return a && a->status == 200;
}

QCoro::Task<bool> reportPresence(bool aiHostServing, qint64 vid) {
    Json body;
    body["virtual_id"] = vid;
    if (aiHostServing) body["ai_host_serving"] = true;
    auto a = co_await send("POST", QStringLiteral("/v1/presence"), std::move(body));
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
    QString path = "/v1/presence?room_id=" + QString::fromLatin1(QUrl::toPercentEncoding(room)) +
                   "&account_id=" + num(accountId) + "&virtual_id=" + asked.join(',');
    co_return co_await guarded<R>(std::nullopt, [path]() -> QCoro::Task<R> {
        auto j = json200(co_await send("GET", path));
        if (!j) co_return std::nullopt;
        co_return presenceFromAnswer(*j);
    });
}

QCoro::Task<std::optional<QList<RelayCandidate>>> fetchRelayPool(qint64 accountId, qint64 selfVid) {
    using R = std::optional<QList<RelayCandidate>>;
    QString path = "/v1/relay-pool?account_id=" + num(accountId) + "&self=" + num(selfVid);
    co_return co_await guarded<R>(std::nullopt, [path]() -> QCoro::Task<R> {
        auto j = json200(co_await send("GET", path));
        if (!j) co_return std::nullopt;
        co_return relaysFromAnswer(*j);
    });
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
    auto a = co_await send("POST", QStringLiteral("/v1/relay-serving"), std::move(body));
    co_return a && a->status == 200;
}

QCoro::Task<std::optional<qint64>> fetchAccountAiHost(qint64 accountId) {
    using R = std::optional<qint64>;
    co_return co_await guarded<R>(std::nullopt, [accountId]() -> QCoro::Task<R> {
        auto j = json200(co_await send("GET", "/v1/account/ai-host?account_id=" + num(accountId)));
        if (!j || !jf::isTrue(*j, "ok")) co_return std::nullopt;
        co_return jf::integer(*j, "ai_host_vid", 0);
    });
}

QCoro::Task<bool> setAccountAiHost(qint64 accountId, qint64 vid,
                                   std::function<void(const QString&)> log) {
    Json body;
    body["account_id"] = accountId;
    body["ai_host_vid"] = vid;
    auto a = co_await send("PUT", QStringLiteral("/v1/account/ai-host"), std::move(body));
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
    co_return co_await guarded<R>(std::nullopt, [body]() -> QCoro::Task<R> {
        auto j = co_await postRoomInvite(body);
        if (!j || !jf::isTrue(*j, "ok")) co_return std::nullopt;
        co_return jf::optText(*j, "token");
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
    co_return co_await guarded<R>(std::nullopt, [body]() -> QCoro::Task<R> {
        auto j = co_await postRoomInvite(body);
        if (!j || !jf::isTrue(*j, "ok")) co_return std::nullopt;
        RoomInviteCode c{jf::text(*j, "code"), jf::number(*j, "expires_at", 0)};
        if (c.code.isEmpty()) co_return std::nullopt;
        co_return c;
    });
}

QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteToken(qint64 granteeAccountId,
                                                             const QString& token) {
    using R = std::optional<RoomRedeem>;
    Json body;
    body["kind"] = "room_invite_redeem";
    body["token"] = s(token);
    body["grantee_account_id"] = granteeAccountId;
    co_return co_await guarded<R>(std::nullopt, [body]() -> QCoro::Task<R> {
        co_return redeemFrom(co_await postRoomInvite(body));
    });
}

QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteCode(const QString& code,
                                                            qint64 granteeAccountId) {
    using R = std::optional<RoomRedeem>;
    Json body;
    body["kind"] = "room_invite_redeem_code";
    body["code"] = s(code);
    body["grantee_account_id"] = granteeAccountId;
    co_return co_await guarded<R>(std::nullopt, [body]() -> QCoro::Task<R> {
        co_return redeemFrom(co_await postRoomInvite(body));
    });
}

QCoro::Task<bool> revokeRoomInviteCode(const QString& code, qint64 ownerAccountId) {
    Json body;
    body["kind"] = "room_invite_revoke";
    body["code"] = s(code);
    body["owner_account_id"] = ownerAccountId;
    co_return co_await guarded<bool>(false, [body]() -> QCoro::Task<bool> {
        auto j = co_await postRoomInvite(body);
        co_return j&& jf::isTrue(*j, "ok");
    });
}

QCoro::Task<bool> releaseRoomInviteGrant(qint64 granteeAccountId, qint64 sharedVid,
                                         const QString& roomId) {
    Json body;
    body["kind"] = "room_invite_release";
    body["shared_virtual_id"] = sharedVid;
    body["grantee_account_id"] = granteeAccountId;
    if (!roomId.isEmpty()) body["room_id"] = s(roomId);
    co_return co_await guarded<bool>(false, [body]() -> QCoro::Task<bool> {
        auto j = co_await postRoomInvite(body);
        co_return j&& jf::isTrue(*j, "ok");
    });
}

QCoro::Task<std::optional<QList<JoinedRoom>>> fetchJoinedRooms(qint64 granteeAccountId) {
    using R = std::optional<QList<JoinedRoom>>;
    if (granteeAccountId == 0) co_return std::nullopt;
    Json body;
    body["kind"] = "room_invite_joined";
    body["grantee_account_id"] = granteeAccountId;
    co_return co_await guarded<R>(std::nullopt, [body]() -> QCoro::Task<R> {
        auto j = co_await postRoomInvite(body);
        if (!j) co_return std::nullopt;
        co_return joinedRoomsFromAnswer(*j);
    });
}

QCoro::Task<OidcConfig> fetchOidcConfig() {
    static const milliseconds waits[] = {milliseconds(0), milliseconds(2000), milliseconds(5000)};
    QString lastError;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            auto& h = http();
            if (h.sleeper)
                co_await h.sleeper(waits[attempt]);
            else
                co_await QCoro::sleepFor(waits[attempt]);
        }
        try {
            auto a = co_await send("GET", QStringLiteral("/v1/auth/oidc/providers"));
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

}  // namespace vq::app::coordinator
