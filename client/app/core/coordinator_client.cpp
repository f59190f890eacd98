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
#include "util/app_paths.h"
#include "util/app_time.h"
#include "util/json_fields.h"
#include "util/overlay_address.h"
#include "util/signal_wait.h"

namespace vq::app::coordinator {

namespace jf = vq::app::json;
using namespace std::chrono;

namespace detail {

struct Answer {
    int status = 0;
    QByteArray body;
};

// One request: its endpoint (whose path comes from pathOf), the query after the path,
// and a body for the verbs that carry one. Callers build it in a local first: gcc 12
// mishandles temporaries with destructors inside co_await expressions.
struct Request {
    QByteArray verb;
    Endpoint endpoint;
    QString query = {};
    std::optional<Json> body = std::nullopt;
    bool utf8Charset = false;
};

}  // namespace detail

namespace {

using detail::Answer;
using detail::Request;

constexpr int kMaxInFlight = 2;
// Set on a reply that its deadline ended.
constexpr const char* kTimedOutProperty = "vqTimedOut";
constexpr int kTransferTimeoutMs = 20000;
// No answer of the server is held in memory past these sizes, however much it sends.
constexpr qint64 kAnswerCap = qint64(1) << 20;

// The most of an endpoint's answer that is read; a longer one is aborted and fails.
qint64 answerCapOf(Endpoint e) {
    return e == Endpoint::Devices ? kDevicesAnswerCap : kAnswerCap;
}

QSslConfiguration sslConfiguration() {
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    // A development server's CA joins the system's trust; verification stays on.
    QString ca = qEnvironmentVariable("CORVANE_COORD_CA");
    if (!ca.isEmpty()) c.addCaCertificates(QSslCertificate::fromPath(ca, QSsl::Pem));
    c.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return c;
}

std::unexpected<Failure> failed(FailureKind kind, int status, QString message) {
    return std::unexpected(Failure{kind, status, std::move(message)});
}

// The decoded answer of a 200; a status failure for any other answer.
Result<Json> json200(const Answer& a) {
    if (a.status != 200)
        return failed(FailureKind::Status, a.status, QStringLiteral("HTTP %1").arg(a.status));
    Json j = Json::parse(a.body.begin(), a.body.end(), nullptr, false);
    if (j.is_discarded())
        return failed(FailureKind::Decode, 200, QStringLiteral("answer is not JSON"));
    return j;
}

QString num(qint64 v) {
    return QString::number(v);
}

std::string s(const QString& q) {
    return jf::toStd(q);
}

std::optional<RoomRedeem> redeemFrom(const Json& j) {
    if (!jf::isTrue(j, "ok")) return std::nullopt;
    return RoomRedeem{jf::integer(j, "shared_virtual_id", 0), jf::text(j, "room_id"),
                      jf::integer(j, "owner_account", 0)};
}

}  // namespace

QString pathOf(Endpoint e) {
    switch (e) {
        case Endpoint::Devices:
        case Endpoint::DeviceDetails:
            return QStringLiteral("/v1/devices");
        case Endpoint::Presence:
            return QStringLiteral("/v1/presence");
        case Endpoint::RelayPool:
            return QStringLiteral("/v1/relay-pool");
        case Endpoint::RelayServing:
            return QStringLiteral("/v1/relay-serving");
        case Endpoint::AccountAiHost:
            return QStringLiteral("/v1/account/ai-host");
        case Endpoint::Membership:
            return QStringLiteral("/v1/membership");
        case Endpoint::OidcProviders:
            return QStringLiteral("/v1/auth/oidc/providers");
        case Endpoint::OidcExchange:
            return QStringLiteral("/v1/auth/oidc/exchange");
    }
    return {};
}

bool unanswered(const Failure& f) {
    return f.kind == FailureKind::Network || f.kind == FailureKind::TimedOut ||
           f.kind == FailureKind::TooLarge;
}

QString toString(const Failure& f) {
    switch (f.kind) {
        case FailureKind::Network:
            return f.message.isEmpty() ? QStringLiteral("network error") : f.message;
        case FailureKind::TimedOut:
        case FailureKind::TooLarge:
            return f.message;
        case FailureKind::Status:
            return QStringLiteral("HTTP %1").arg(f.status);
        case FailureKind::Decode:
            return QStringLiteral("bad answer: ") + f.message;
        case FailureKind::Refused:
            return f.message.isEmpty() ? QStringLiteral("refused") : f.message;
    }
    return f.message;
}

// ---------------------------------------------------------------- records

QList<RemoteDevice> devicesFromAnswer(const Json& answer) {
    QList<RemoteDevice> out;
    for (const auto& d : jf::list(answer, "devices")) out.append(RemoteDevice::fromJson(d));
    return out;
}

namespace {

// What `read()` makes of one element of a list, or nothing when the element carries a
// field of the wrong type: such an element is left out rather than failing the answer.
template <class Read>
auto elementOrNone(Read&& read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const jf::FieldError&) {
        return std::nullopt;
    }
}

}  // namespace

QList<RelayCandidate> relaysFromAnswer(const Json& answer) {
    QList<RelayCandidate> out;
    for (const auto& r : jf::list(answer, "relays")) {
        // An element of another shape is skipped.
        if (!r.is_object()) continue;
        const auto c = elementOrNone([&r] {
            return RelayCandidate{jf::text(r, "address"), jf::integer(r, "transport_mode", 0),
                                  jf::text(r, "cert_fp")};
        });
        if (c && !c->address.isEmpty()) out.append(*c);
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
        const auto room = elementOrNone([&r] {
            return JoinedRoom{jf::integer(r, "shared_virtual_id", 0), jf::text(r, "room_id"),
                              jf::integer(r, "owner_account", 0)};
        });
        if (room && !room->roomId.isEmpty() && room->sharedVirtualId != 0) out.append(*room);
    }
    return out;
}

OidcConfig oidcConfigFromAnswer(const Json& answer) {
    OidcConfig c;
    for (const auto& p : jf::texts(answer, "providers")) c.providers.insert(p);
    c.loginBase = jf::text(answer, "login_base");
    return c;
}

service_client::RelayAllowlist relayAllowlistFromDevices(const QList<RemoteDevice>& devices) {
    std::set<QString> own;
    std::map<QString, std::set<QString>> grants;
    for (const auto& d : devices) {
        if (d.sharedFromAccount || !d.hasWgKey()) continue;
        own.insert(d.wgPublicKey.toLower());
        for (const auto& p : d.crossMeshPeers) {
            if (p.origin != QStringLiteral("share") || !usableKey(p.wgPublicKey)) continue;
            grants[d.wgPublicKey].insert(p.wgPublicKey.toLower());
        }
    }
    service_client::RelayAllowlist out;
    out.own = QStringList(own.begin(), own.end());
    for (const auto& [key, peers] : grants)
        out.grants.append({key, QStringList(peers.begin(), peers.end())});
    return out;
}

// ---------------------------------------------------------------- the client

// The HTTP client and the queue in front of it.
struct CoordinatorClient::Http {
    QNetworkAccessManager* nam = nullptr;
    quint64 generation = 0;
    int inFlight = 0;
    QList<QPointer<QNetworkReply>> replies;
    // Requests still reading their reply, by manager: a manager replaced by a reset is
    // deleted only once the last of them is done, since its replies die with it.
    QHash<QNetworkAccessManager*, int> users;
    AnyOf slotFreed;
    QString token;
    milliseconds connectTimeout{10000};
    milliseconds requestDeadline = kRequestDeadline;
};

CoordinatorClient::CoordinatorClient(AppTime& time)
    : time_(time), http_(std::make_unique<Http>()) {}

CoordinatorClient::~CoordinatorClient() {
    auto& h = *http_;
    QNetworkAccessManager* idle = h.users.value(h.nam) == 0 ? h.nam : nullptr;
    if (idle) {
        h.nam = nullptr;
        h.users.remove(idle);
    }
    reset();
    // The idle manager goes now, not on a later loop turn that may never come (at the
    // application's end): its network thread is joined with it, so the thread's TLS
    // state is freed by the thread's own exit.
    delete idle;
    // A manager still in use by a request is deleted with the request's end; the owner
    // settles its work before it lets the client go, so none is left here.
    for (auto it = h.users.begin(); it != h.users.end(); ++it) it.key()->deleteLater();
}

QNetworkAccessManager* CoordinatorClient::manager() {
    if (!http_->nam) {
        http_->nam = new QNetworkAccessManager;
        http_->nam->setTransferTimeout(kTransferTimeoutMs);
    }
    return http_->nam;
}

void CoordinatorClient::reset() {
    auto& h = *http_;
    if (!h.nam) return;
    ++h.generation;
    QNetworkAccessManager* old = h.nam;
    h.nam = nullptr;
    const auto replies = h.replies;
    h.replies.clear();
    // Aborting finishes each reply, so its request ends with a network failure before
    // the manager goes.
    for (const auto& r : replies)
        if (r && r->isRunning()) r->abort();
    // Otherwise the last request still using it deletes it.
    if (h.users.value(old) == 0) {
        h.users.remove(old);
        old->deleteLater();
    }
}

void CoordinatorClient::setSessionToken(const QString& token) {
    http_->token = token;
}

QString CoordinatorClient::sessionToken() const {
    return http_->token;
}

void CoordinatorClient::setConnectTimeout(milliseconds t) {
    http_->connectTimeout = t;
}

void CoordinatorClient::setRequestDeadline(milliseconds t) {
    http_->requestDeadline = t;
}

milliseconds CoordinatorClient::requestDeadline() const {
    return http_->requestDeadline;
}

// One request; a network failure (after which the client has been reset) when no answer
// came. The one place that reads an answer's body: whatever limits an endpoint's answer
// is decided here, by r.endpoint.
QCoro::Task<Result<Answer>> CoordinatorClient::send(Request r) {
    auto& h = *http_;
    while (h.inFlight >= kMaxInFlight) co_await waitAny(&h.slotFreed, hours(24));
    ++h.inFlight;
    const quint64 generation = h.generation;

    QNetworkAccessManager* const nam = manager();
    ++h.users[nam];
    QNetworkRequest req(QUrl(coordinatorOrigin() + pathOf(r.endpoint) + r.query));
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
    CappedBody body(reply, answerCapOf(r.endpoint));
    QTimer connectLimit;
    connectLimit.setSingleShot(true);
    QObject::connect(&connectLimit, &QTimer::timeout, reply, &QNetworkReply::abort);
    QObject::connect(reply, &QNetworkReply::requestSent, &connectLimit, &QTimer::stop);
    connectLimit.start(h.connectTimeout);
    // The transfer limit above only bounds a pause: an answer that keeps coming a byte
    // at a time ends here. Marked on the reply and aborted from the loop, so nothing of
    // this frame is touched once the request has ended.
    const milliseconds deadlineMs = h.requestDeadline;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(
        &deadline, &QTimer::timeout, reply,
        [reply] {
            reply->setProperty(kTimedOutProperty, true);
            reply->abort();
        },
        Qt::QueuedConnection);
    deadline.start(deadlineMs);
    if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
    connectLimit.stop();
    deadline.stop();

    h.replies.removeAll(reply);
    --h.inFlight;
    emit h.slotFreed.fired();
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    Result<Answer> out = failed(FailureKind::Network, 0, reply->errorString());
    if (body.exceeded()) {
        const QString what = QStringLiteral("coordination answer to %1 passed %2 bytes — aborted")
                                 .arg(pathOf(r.endpoint))
                                 .arg(body.cap());
        coreLog(what);
        out = failed(FailureKind::TooLarge, 0, what);
    } else if (reply->property(kTimedOutProperty).toBool()) {
        const QString what =
            QStringLiteral("coordination answer to %1 %2 not finished within %3 s — aborted")
                .arg(QString::fromLatin1(r.verb), pathOf(r.endpoint))
                .arg(double(deadlineMs.count()) / 1000.0);
        coreLog(what);
        out = failed(FailureKind::TimedOut, 0, what);
    } else if (status.isValid() && reply->error() != QNetworkReply::OperationCanceledError) {
        out = Answer{status.toInt(), body.take()};
    }
    reply->deleteLater();
    if (--h.users[nam] == 0 && nam != h.nam) {
        h.users.remove(nam);
        nam->deleteLater();
    }
    // A request past its deadline took its own connection with it; the others in flight
    // are no reason to stop.
    const bool alone = !out && out.error().kind == FailureKind::TimedOut;
    if (!out && !alone && generation == h.generation) reset();
    co_return out;
}

namespace {

// The answer of a 200 decoded by `decode`; a body that does not decode resets the
// client (through `reset`) and fails as a decode failure.
template <typename T, typename F>
Result<T> decoded(const Result<Answer>& a, const std::function<void()>& reset, F decode) {
    if (!a) return std::unexpected(a.error());
    auto j = json200(*a);
    if (!j) {
        if (j.error().kind == FailureKind::Decode) reset();
        return std::unexpected(j.error());
    }
    try {
        return decode(*j);
    } catch (const std::exception& e) {
        reset();
        return failed(FailureKind::Decode, 200, QString::fromUtf8(e.what()));
    }
}

// A 200 with any body.
Result<Done> ok200(const Result<Answer>& a) {
    if (!a) return std::unexpected(a.error());
    if (a->status != 200)
        return failed(FailureKind::Status, a->status, QStringLiteral("HTTP %1").arg(a->status));
    return Done{};
}

std::unexpected<Failure> refused(const char* what = "refused") {
    return failed(FailureKind::Refused, 200, QString::fromLatin1(what));
}

// An answer that only has to say "ok".
Result<Done> okAnswer(const Json& j) {
    if (!jf::isTrue(j, "ok")) return refused();
    return Done{};
}

Result<RoomRedeem> redeemAnswer(const Json& j) {
    if (auto r = redeemFrom(j)) return *r;
    return refused();
}

}  // namespace

// A request whose 200 answer `decode` reads; a body that does not decode resets the client
// and fails as a decode failure.
template <typename T, typename F>
QCoro::Task<Result<T>> CoordinatorClient::ask(Request r, F decode) {
    auto sendTask = send(std::move(r));
    auto a = co_await std::move(sendTask);
    co_return decoded<T>(
        a, [this] { reset(); }, decode);
}

// A request that only needs a 200, whatever its body.
QCoro::Task<Result<Done>> CoordinatorClient::askOk200(Request r) {
    auto sendTask = send(std::move(r));
    auto a = co_await std::move(sendTask);
    co_return ok200(a);
}

// ---------------------------------------------------------------- requests

QCoro::Task<Result<QList<RemoteDevice>>> CoordinatorClient::fetchDevices(qint64 accountId) {
    Request req{"GET", Endpoint::Devices, "?account_id=" + num(accountId)};
    return ask<QList<RemoteDevice>>(std::move(req),
                                    [](const Json& j) { return devicesFromAnswer(j); });
}

QCoro::Task<Result<Done>> CoordinatorClient::updateDeviceMetadata(const QString& deviceName,
                                                                  const QString& osInfo,
                                                                  qint64 vid) {
    Json body;
    body["virtual_id"] = vid;
    body["device_name"] = s(deviceName);
    body["os_info"] = s(osInfo);
    Request req{"PATCH", Endpoint::DeviceDetails, {}, std::move(body), true};
    return askOk200(std::move(req));
}

QCoro::Task<Result<Done>> CoordinatorClient::reportPresence(bool aiHostServing, qint64 vid) {
    Json body;
    body["virtual_id"] = vid;
    if (aiHostServing) body["ai_host_serving"] = true;
    Request req{"POST", Endpoint::Presence, {}, std::move(body)};
    return askOk200(std::move(req));
}

QCoro::Task<Result<QMap<qint64, QString>>> CoordinatorClient::fetchRoomPresence(
    qint64 accountId, const QString& roomId, const QList<qint64>& vids) {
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
    Request req{"GET", Endpoint::Presence,
                "?room_id=" + QString::fromLatin1(QUrl::toPercentEncoding(room)) +
                    "&account_id=" + num(accountId) + "&virtual_id=" + asked.join(',')};
    auto task = ask<QMap<qint64, QString>>(std::move(req),
                                           [](const Json& j) { return presenceFromAnswer(j); });
    co_return co_await std::move(task);
}

QCoro::Task<Result<QList<RelayCandidate>>> CoordinatorClient::fetchRelayPool(qint64 accountId,
                                                                             qint64 selfVid) {
    Request req{"GET", Endpoint::RelayPool,
                "?account_id=" + num(accountId) + "&self=" + num(selfVid)};
    return ask<QList<RelayCandidate>>(std::move(req),
                                      [](const Json& j) { return relaysFromAnswer(j); });
}

QCoro::Task<Result<Done>> CoordinatorClient::reportRelayServing(const RelayServingProof& p) {
    Json body;
    body["account_id"] = p.accountId;
    body["virtual_id"] = p.virtualId;
    body["cert_fp"] = s(p.certFp);
    body["external_port"] = p.externalPort;
    body["identity_public_key"] = s(p.identityPublicKey);
    body["counter"] = p.counter;
    body["signature"] = s(p.signature);
    Request req{"POST", Endpoint::RelayServing, {}, std::move(body)};
    return askOk200(std::move(req));
}

QCoro::Task<Result<qint64>> CoordinatorClient::fetchAccountAiHost(qint64 accountId) {
    Request req{"GET", Endpoint::AccountAiHost, "?account_id=" + num(accountId)};
    return ask<qint64>(std::move(req), [](const Json& j) -> Result<qint64> {
        if (!jf::isTrue(j, "ok")) return refused();
        return jf::integer(j, "ai_host_vid", 0);
    });
}

QCoro::Task<Result<Done>> CoordinatorClient::setAccountAiHost(
    qint64 accountId, qint64 vid, std::function<void(const QString&)> log) {
    Json body;
    body["account_id"] = accountId;
    body["ai_host_vid"] = vid;
    Request req{"PUT", Endpoint::AccountAiHost, {}, std::move(body)};
    auto sendTask = send(std::move(req));
    auto a = co_await std::move(sendTask);
    if (!a) {
        if (log) log(QStringLiteral("ai-host PUT threw: request failed"));
        co_return std::unexpected(a.error());
    }
    bool ok = false;
    QString undecodable;
    try {
        if (a->status == 200) {
            Json j = Json::parse(a->body.begin(), a->body.end());
            ok = jf::isTrue(j, "ok");
        }
    } catch (const std::exception& e) {
        undecodable = QString::fromUtf8(e.what());
    }
    if (!undecodable.isNull()) {
        reset();
        if (log) log(QStringLiteral("ai-host PUT threw: ") + undecodable);
        co_return failed(FailureKind::Decode, 200, undecodable);
    }
    if (log)
        log(QStringLiteral("ai-host PUT -> %1 account=%2 vid=%3 ok=%4")
                .arg(a->status)
                .arg(accountId)
                .arg(vid)
                .arg(ok ? QStringLiteral("true") : QStringLiteral("false")));
    if (a->status != 200)
        co_return failed(FailureKind::Status, a->status, QStringLiteral("HTTP %1").arg(a->status));
    if (!ok) co_return refused();
    co_return Done{};
}

QCoro::Task<Result<QString>> CoordinatorClient::issueRoomInviteToken(qint64 capabilities,
                                                                     qint64 sharedVid,
                                                                     qint64 ownerAccountId,
                                                                     const QString& roomId) {
    Json body;
    body["kind"] = "room_invite_create";
    body["shared_virtual_id"] = sharedVid;
    body["owner_account_id"] = ownerAccountId;
    body["room_id"] = s(roomId);
    body["single_use"] = true;
    body["expires_at"] = 0;
    if (capabilities != 0) body["capabilities"] = capabilities;
    Request req{"POST", Endpoint::Membership, {}, std::move(body)};
    return ask<QString>(std::move(req), [](const Json& j) -> Result<QString> {
        if (!jf::isTrue(j, "ok")) return refused();
        auto token = jf::optText(j, "token");
        if (!token) return refused("no token in the answer");
        return *token;
    });
}

QCoro::Task<Result<RoomInviteCode>> CoordinatorClient::issueRoomInviteCode(qint64 sharedVid,
                                                                           qint64 ownerAccountId,
                                                                           const QString& roomId) {
    Json body;
    body["kind"] = "room_invite_create";
    body["shared_virtual_id"] = sharedVid;
    body["owner_account_id"] = ownerAccountId;
    body["room_id"] = s(roomId);
    body["code_invite"] = true;
    Request req{"POST", Endpoint::Membership, {}, std::move(body)};
    return ask<RoomInviteCode>(std::move(req), [](const Json& j) -> Result<RoomInviteCode> {
        if (!jf::isTrue(j, "ok")) return refused();
        RoomInviteCode c{jf::text(j, "code"), jf::number(j, "expires_at", 0)};
        if (c.code.isEmpty()) return refused("no code in the answer");
        return c;
    });
}

QCoro::Task<Result<RoomRedeem>> CoordinatorClient::redeemRoomInviteToken(qint64 granteeAccountId,
                                                                         const QString& token) {
    Json body;
    body["kind"] = "room_invite_redeem";
    body["token"] = s(token);
    body["grantee_account_id"] = granteeAccountId;
    Request req{"POST", Endpoint::Membership, {}, std::move(body)};
    return ask<RoomRedeem>(std::move(req), redeemAnswer);
}

QCoro::Task<Result<RoomRedeem>> CoordinatorClient::redeemRoomInviteCode(const QString& code,
                                                                        qint64 granteeAccountId) {
    Json body;
    body["kind"] = "room_invite_redeem_code";
    body["code"] = s(code);
    body["grantee_account_id"] = granteeAccountId;
    Request req{"POST", Endpoint::Membership, {}, std::move(body)};
    return ask<RoomRedeem>(std::move(req), redeemAnswer);
}

QCoro::Task<Result<Done>> CoordinatorClient::revokeRoomInviteCode(const QString& code,
                                                                  qint64 ownerAccountId) {
    Json body;
    body["kind"] = "room_invite_revoke";
    body["code"] = s(code);
    body["owner_account_id"] = ownerAccountId;
    Request req{"POST", Endpoint::Membership, {}, std::move(body)};
    return ask<Done>(std::move(req), okAnswer);
}

QCoro::Task<Result<Done>> CoordinatorClient::releaseRoomInviteGrant(qint64 granteeAccountId,
                                                                    qint64 sharedVid,
                                                                    const QString& roomId) {
    Json body;
    body["kind"] = "room_invite_release";
    body["shared_virtual_id"] = sharedVid;
    body["grantee_account_id"] = granteeAccountId;
    if (!roomId.isEmpty()) body["room_id"] = s(roomId);
    Request req{"POST", Endpoint::Membership, {}, std::move(body)};
    return ask<Done>(std::move(req), okAnswer);
}

QCoro::Task<Result<QList<JoinedRoom>>> CoordinatorClient::fetchJoinedRooms(
    qint64 granteeAccountId) {
    if (granteeAccountId == 0) co_return refused("no account");
    Json body;
    body["kind"] = "room_invite_joined";
    body["grantee_account_id"] = granteeAccountId;
    Request req{"POST", Endpoint::Membership, {}, std::move(body)};
    auto task =
        ask<QList<JoinedRoom>>(std::move(req), [](const Json& j) -> Result<QList<JoinedRoom>> {
            if (auto rooms = joinedRoomsFromAnswer(j)) return *rooms;
            return refused();
        });
    co_return co_await std::move(task);
}

QCoro::Task<Result<OidcConfig>> CoordinatorClient::fetchOidcConfig() {
    static const milliseconds waits[] = {milliseconds(0), milliseconds(2000), milliseconds(5000)};
    // The failure's message is what the sign-in page shows after "server unreachable".
    Failure last{FailureKind::Network, 0, QStringLiteral("network error")};
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) co_await time_.sleep(waits[attempt].count());
        Request req{"GET", Endpoint::OidcProviders};
        auto sendTask = send(std::move(req));
        auto a = co_await std::move(sendTask);
        if (!a) {
            last = {FailureKind::Network, 0, QStringLiteral("network error")};
        } else if (a->status != 200) {
            last = {FailureKind::Status, a->status,
                    QStringLiteral("OIDC providers HTTP %1").arg(a->status)};
        } else {
            try {
                Json j = Json::parse(a->body.begin(), a->body.end());
                co_return oidcConfigFromAnswer(j);
            } catch (const std::exception& e) {
                last = {FailureKind::Decode, 200, QString::fromUtf8(e.what())};
            }
        }
        // Every failed attempt leaves a fresh client for the next one.
        reset();
    }
    co_return std::unexpected(last);
}

QCoro::Task<Result<SignInGrant>> CoordinatorClient::exchangeSignInCode(const QString& code) {
    Json body;
    body["code"] = s(code);
    Request req{"POST", Endpoint::OidcExchange, {}, std::move(body)};
    return ask<SignInGrant>(std::move(req), [](const Json& j) -> Result<SignInGrant> {
        if (auto g = signInGrantFromAnswer(j)) return *g;
        return refused();
    });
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

}  // namespace vq::app::coordinator
