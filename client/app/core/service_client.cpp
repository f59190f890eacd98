#include "core/service_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTcpSocket>

#include "util/json_fields.h"
#include "util/signal_wait.h"
#include "vq/common/tcp_owner.h"

namespace vq::app::service_client {

namespace {

namespace jf = vq::app::json;
using namespace std::chrono;

Timeouts g_timeouts;

QString peerName(quint16 port) {
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

std::unexpected<Error> failure(ErrorKind k, QString msg) {
    return std::unexpected(Error{k, std::move(msg)});
}

milliseconds left(const QDeadlineTimer& d) {
    return milliseconds(qMax<qint64>(0, d.remainingTime()));
}

// An impostor on a daemon port would be handed our commands and, for migrate_legacy,
// trusted with the files it returns: only the daemon's user (root) may listen on
// 17900, root or this user on the agent's port.
std::optional<QString> refuseImpostor(const QTcpSocket& sock, quint16 port) {
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(sock.peerPort());
    bound.sin_addr.s_addr = htonl(sock.peerAddress().toIPv4Address());
    auto uid = vq::net::tcp_listener_uid(bound);
    if (!uid)
        return QStringLiteral("cannot tell who listens on %1: %2")
            .arg(peerName(port), QString::fromStdString(uid.error().text));
    bool ok = *uid == 0 || (port != kDaemonPort && *uid == ::getuid());
    if (ok) return std::nullopt;
    return QStringLiteral("refusing %1: it is served by uid %2, not %3")
        .arg(peerName(port))
        .arg(*uid)
        .arg(port == kDaemonPort ? QStringLiteral("root") : QStringLiteral("root or this user"));
}

// Built outside the co_await expressions: gcc 12 miscompiles initializer lists there.
Json command(const char* name) {
    Json j;
    j["cmd"] = name;
    return j;
}

QByteArray encode(const Json& request) {
    return QByteArray::fromStdString(request.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QCoro::Task<Result<Done>> checked(Json request, const char* cmd) {
    auto r = co_await call(std::move(request));
    if (!r) co_return std::unexpected(r.error());
    co_return checkOk(r->json, cmd);
}

QCoro::Task<Result<Done>> unchecked(Json request) {
    auto r = co_await call(std::move(request));
    if (!r) co_return std::unexpected(r.error());
    co_return Done{};
}

QCoro::Task<Result<Done>> checkedBackup(Json request, const char* cmd) {
    auto r = co_await callBackup(std::move(request));
    if (!r) co_return std::unexpected(r.error());
    co_return checkOk(r->json, cmd);
}

// Records are read leniently; a member of the wrong type fails the call as a type
// error with the reader's text.
template <typename F>
auto decodeWith(F&& f) -> Result<decltype(f())> {
    try {
        return f();
    } catch (const std::exception& e) {
        return failure(ErrorKind::Type, QStringLiteral("bad answer: ") + e.what());
    }
}

QCoro::Task<> sendLogTask(QString line) {
    Json req;
    req["cmd"] = "log";
    req["line"] = jf::toStd(line);
    co_await call(std::move(req));
}

}  // namespace

Timeouts timeouts() {
    return g_timeouts;
}

void setTimeouts(const Timeouts& t) {
    g_timeouts = t;
}

Result<Reply> decodeAnswer(const QByteArray& bytes) {
    if (bytes.isEmpty()) return failure(ErrorKind::Format, QStringLiteral("empty answer"));
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)utf8.decode(bytes);
    if (utf8.hasError()) return failure(ErrorKind::Format, QStringLiteral("answer is not UTF-8"));
    Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded()) return failure(ErrorKind::Format, QStringLiteral("answer is not JSON"));
    if (!j.is_object())
        return failure(ErrorKind::Type, QStringLiteral("answer is not a JSON object"));
    return Reply{std::move(j)};
}

Result<Done> checkOk(const Json& answer, const char* cmd) {
    auto ok = answer.find("ok");
    if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) return Done{};
    auto err = answer.find("error");
    QString text =
        err != answer.end() && err->is_string() ? jf::toQString(*err) : QStringLiteral("null");
    return failure(ErrorKind::Command, QString::fromLatin1(cmd) + " failed: " + text);
}

QCoro::Task<Result<Reply>> call(Json request, quint16 port) {
    const Timeouts t = g_timeouts;
    const std::string cmd = request.is_object() ? request.value("cmd", std::string()) : "";
    const milliseconds replyLimit =
        cmd == "start_tunnel" || cmd == "stop_tunnel" ? t.tunnelReply : t.reply;
    const QByteArray bytes = encode(request);

    QTcpSocket sock;
    sock.setProxy(QNetworkProxy::NoProxy);
    AnyOf wake;
    QObject::connect(&sock, &QTcpSocket::connected, &wake, &AnyOf::fired);
    QObject::connect(&sock, &QTcpSocket::readyRead, &wake, &AnyOf::fired);
    QObject::connect(&sock, &QTcpSocket::bytesWritten, &wake, &AnyOf::fired);
    QObject::connect(&sock, &QTcpSocket::disconnected, &wake, &AnyOf::fired);
    QObject::connect(&sock, &QTcpSocket::errorOccurred, &wake, &AnyOf::fired);

    sock.connectToHost(QHostAddress::LocalHost, port);
    QDeadlineTimer connectBy(t.connect);
    while (sock.state() != QAbstractSocket::ConnectedState) {
        if (sock.state() == QAbstractSocket::UnconnectedState)
            co_return failure(
                ErrorKind::Socket,
                QStringLiteral("cannot connect to %1: %2").arg(peerName(port), sock.errorString()));
        if (connectBy.hasExpired() || !co_await waitAny(&wake, left(connectBy))) {
            if (sock.state() == QAbstractSocket::ConnectedState) break;
            sock.abort();
            co_return failure(
                ErrorKind::Socket,
                QStringLiteral("cannot connect to %1: timed out").arg(peerName(port)));
        }
    }
    if (auto why = refuseImpostor(sock, port)) {
        sock.abort();
        co_return failure(ErrorKind::Socket, *why);
    }

    QDeadlineTimer replyBy(replyLimit);
    auto timedOut = [&] {
        sock.abort();
        return failure(ErrorKind::Socket, QStringLiteral("no answer from %1 within %2 s")
                                              .arg(peerName(port))
                                              .arg(duration_cast<seconds>(replyLimit).count()));
    };
    sock.write(bytes);
    // QTcpSocket cannot half-close: shut our side only once every byte has left, or
    // the daemon reads a cut request.
    while (sock.bytesToWrite() > 0) {
        if (sock.state() != QAbstractSocket::ConnectedState)
            co_return failure(
                ErrorKind::Socket,
                QStringLiteral("%1 closed before the request was sent").arg(peerName(port)));
        if (replyBy.hasExpired()) co_return timedOut();
        co_await waitAny(&wake, left(replyBy));
    }
    ::shutdown(int(sock.socketDescriptor()), SHUT_WR);

    QByteArray answer;
    for (;;) {
        answer += sock.readAll();
        if (sock.state() != QAbstractSocket::ConnectedState) break;
        if (replyBy.hasExpired()) co_return timedOut();
        co_await waitAny(&wake, left(replyBy));
    }
    answer += sock.readAll();
    co_return decodeAnswer(answer);
}

QCoro::Task<Result<Reply>> callBackup(Json request) {
    auto r = co_await call(request, kAgentPort);
    if (!r && r.error().kind == ErrorKind::Socket)
        r = co_await call(std::move(request), kDaemonPort);
    co_return r;
}

// ---------------------------------------------------------------- records

TunnelStatus TunnelStatus::fromJson(const Json& j) {
    TunnelStatus s;
    s.tunnelActive = jf::boolean(j, "tunnel_active", false);
    s.address = jf::optText(j, "address");
    s.serviceVersion = jf::integer(j, "service_version", 0);
    s.vpnConsumeVid = jf::optInteger(j, "vpn_consume_vid");
    s.exitCapabilityAvailable = jf::boolean(j, "exit_capability_available", true);
    for (const auto& p : jf::list(j, "peers"))
        s.peers.append({jf::integer(p, "virtual_id", 0), jf::text(p, "state")});
    return s;
}

WgInfo WgInfo::fromJson(const Json& j) {
    WgInfo w;
    const Json& key = jf::required(j, "wg_public_key");
    if (!key.is_string()) throw jf::FieldError("\"wg_public_key\" is not a text");
    w.wgPublicKey = jf::toQString(key);
    w.candidates = jf::texts(j, "candidates");
    w.reachabilityGrade = jf::integer(j, "reachability_grade", 0);
    w.relay443Port = jf::integer(j, "relay_443_port", 0);
    w.relay443CertFp = jf::text(j, "relay_443_cert_fp");
    return w;
}

TunnelStartResult TunnelStartResult::fromJson(const Json& j) {
    TunnelStartResult r;
    r.ok = jf::boolean(j, "ok", false);
    r.address = jf::optText(j, "address");
    r.error = jf::optText(j, "error");
    return r;
}

Json PeerConfig::toJson() const {
    Json j;
    j["virtual_id"] = virtualId;
    j["wg_public_key"] = jf::toStd(wgPublicKey);
    Json eps = Json::array();
    for (const auto& e : endpoints) eps.push_back(jf::toStd(e));
    j["endpoints"] = std::move(eps);
    j["ipv4"] = jf::toStd(ipv4);
    j["my_source_ipv4"] = jf::toStd(mySourceIpv4);
    j["live"] = live;
    return j;
}

RelayCandidate RelayCandidate::fromJson(const Json& j) {
    RelayCandidate c;
    c.address = jf::text(j, "address");
    c.transportMode = jf::integer(j, "transport_mode", 0);
    c.certFp = jf::text(j, "cert_fp");
    return c;
}

Json RelayCandidate::toJson() const {
    Json j;
    j["transport_mode"] = transportMode;
    j["address"] = jf::toStd(address);
    j["cert_fp"] = jf::toStd(certFp);
    return j;
}

BackupRoot BackupRoot::fromJson(const Json& j) {
    BackupRoot r;
    r.id = jf::text(j, "id");
    r.name = jf::text(j, "name");
    r.path = jf::text(j, "path");
    r.excludes = jf::texts(j, "excludes", true);
    return r;
}

Json BackupRoot::toJson() const {
    Json j;
    j["id"] = jf::toStd(id);
    j["name"] = jf::toStd(name);
    j["path"] = jf::toStd(path);
    Json ex = Json::array();
    for (const auto& e : excludes) ex.push_back(jf::toStd(e));
    j["excludes"] = std::move(ex);
    return j;
}

BackupConfig BackupConfig::fromJson(const Json& j) {
    BackupConfig c;
    if (j.is_null()) return c;
    c.enabled = jf::boolean(j, "enabled", false);
    c.targetHost = jf::text(j, "target_host");
    c.targetShare = jf::text(j, "target_share");
    c.targetLabel = jf::text(j, "target_label");
    c.myDevice = jf::text(j, "my_device");
    for (const auto& r : jf::list(j, "roots")) c.roots.append(BackupRoot::fromJson(r));
    return c;
}

Json BackupConfig::toJson() const {
    Json j;
    j["enabled"] = enabled;
    j["target_host"] = jf::toStd(targetHost);
    j["target_share"] = jf::toStd(targetShare);
    j["target_label"] = jf::toStd(targetLabel);
    j["my_device"] = jf::toStd(myDevice);
    Json rs = Json::array();
    for (const auto& r : roots) rs.push_back(r.toJson());
    j["roots"] = std::move(rs);
    return j;
}

BackupRootState BackupRootState::fromJson(const Json& j) {
    BackupRootState s;
    s.id = jf::text(j, "id");
    s.name = jf::text(j, "name");
    s.state = jf::text(j, "state", QStringLiteral("ok"));
    s.detail = jf::text(j, "detail");
    return s;
}

BackupStatus BackupStatus::fromJson(const Json& j) {
    BackupStatus s;
    s.phase = jf::text(j, "phase", QStringLiteral("off"));
    s.watching = jf::number(j, "watching", 0);
    s.roots = jf::number(j, "roots", 0);
    s.indexed = jf::number(j, "indexed", 0);
    s.pending = jf::number(j, "pending", 0);
    s.lastError = jf::text(j, "last_error");
    for (const auto& r : jf::list(j, "root_states"))
        s.rootStates.append(BackupRootState::fromJson(r));
    const Json* cfg = jf::member(j, "config");
    if (cfg) s.config = BackupConfig::fromJson(*cfg);
    return s;
}

std::optional<BackupRootState> BackupStatus::stateFor(const BackupRoot& root) const {
    for (const auto& s : rootStates) {
        if (!s.id.isEmpty() ? s.id == root.id : s.name == root.name) return s;
    }
    return std::nullopt;
}

BackupIndexRow BackupIndexRow::fromJson(const Json& j) {
    BackupIndexRow r;
    r.path = jf::text(j, "path");
    r.size = jf::number(j, "size", 0);
    r.uploadedMs = jf::number(j, "uploaded_ms", 0);
    r.sourceExists = jf::boolean(j, "source_exists", false);
    return r;
}

void TalkConnectedPeer::check(const Json& j) {
    jf::text(j, "ip");
    jf::integer(j, "secs_ago", 0);
}

void TalkThreadMsg::check(const Json& j) {
    for (const char* k : {"author", "role", "status", "text"}) jf::text(j, k);
    // The core library stamps messages with unix seconds.
    jf::integer(j, "ts", 0);
}

void TalkDeviceResult::check(const Json& j) {
    for (const char* k : {"device", "status", "verdict"}) jf::text(j, k);
}

TalkJob TalkJob::fromJson(const Json& j) {
    TalkJob t;
    t.pending = jf::texts(j, "pending");
    for (const char* k : {"id", "title", "kind", "from", "to", "deadline"}) jf::text(j, k);
    for (const auto& r : jf::list(j, "reported")) TalkDeviceResult::check(r);
    for (const auto& m : jf::list(j, "thread")) TalkThreadMsg::check(m);
    return t;
}

void TalkProject::check(const Json& j) {
    for (const char* k : {"device", "role", "project"}) jf::text(j, k);
    for (const auto& x : jf::list(j, "jobs")) TalkJob::fromJson(x);
    for (const auto& x : jf::list(j, "history")) TalkJob::fromJson(x);
    jf::integer(j, "archived", 0);
    for (const auto& c : jf::list(j, "connected")) TalkConnectedPeer::check(c);
}

ShareFolder ShareFolder::fromJson(const Json& j) {
    ShareFolder s;
    s.path = jf::text(j, "path");
    s.origin = jf::text(j, "origin", QStringLiteral("legacy"));
    s.files = jf::integer(j, "files", 0);
    s.received = jf::boolean(j, "received", false);
    s.nameField = jf::text(j, "name");
    s.online = jf::boolean(j, "online", true);
    jf::texts(j, "peers");
    jf::text(j, "listen");
    for (const auto& c : jf::list(j, "connected")) TalkConnectedPeer::check(c);
    jf::text(j, "owner");
    return s;
}

QString ShareFolder::name() const {
    if (!nameField.isEmpty()) return nameField;
    const auto parts =
        path.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

// ---------------------------------------------------------------- commands

void sendLog(const QString& line) {
    sendLogTask(line);  // runs to its end on its own; errors are of no interest
}

QCoro::Task<Result<TunnelStartResult>> startTunnel(const QString& myIpv4, qint64 virtualId,
                                                   const QString& libraryPath) {
    Json req;
    req["cmd"] = "start_tunnel";
    req["virtual_id"] = virtualId;
    req["wintun_dll_path"] = jf::toStd(libraryPath);
    req["my_ipv4"] = jf::toStd(myIpv4);
    auto r = co_await call(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    co_return decodeWith([&] { return TunnelStartResult::fromJson(r->json); });
}

QCoro::Task<Result<Done>> stopTunnel() {
    Json req = command("stop_tunnel");
    co_return co_await unchecked(std::move(req));
}

QCoro::Task<Result<TunnelStatus>> getStatus() {
    Json req = command("get_status");
    auto r = co_await call(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    co_return decodeWith([&] { return TunnelStatus::fromJson(r->json); });
}

QCoro::Task<Result<WgInfo>> getWgInfo() {
    Json req = command("get_wg_info");
    auto r = co_await call(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    if (auto ok = checkOk(r->json, "get_wg_info"); !ok) co_return std::unexpected(ok.error());
    co_return decodeWith([&] { return WgInfo::fromJson(r->json); });
}

QCoro::Task<Result<Done>> setPeers(const QList<PeerConfig>& peers) {
    Json req;
    req["cmd"] = "set_peers";
    Json list = Json::array();
    for (const auto& p : peers) list.push_back(p.toJson());
    req["peers"] = std::move(list);
    co_return co_await checked(std::move(req), "set_peers");
}

QCoro::Task<Result<Done>> setRelayCandidates(const QList<RelayCandidate>& candidates) {
    Json req;
    req["cmd"] = "set_relay_candidates";
    Json list = Json::array();
    for (const auto& c : candidates) list.push_back(c.toJson());
    req["candidates"] = std::move(list);
    co_return co_await unchecked(std::move(req));
}

QCoro::Task<Result<Done>> setRelayAllowlist(const Json& payload) {
    Json req;
    req["cmd"] = "set_relay_allowlist";
    if (payload.is_object())
        for (const auto& [k, v] : payload.items()) req[k] = v;
    co_return co_await unchecked(std::move(req));
}

QCoro::Task<Result<Done>> setGuestCaps(const Json& caps) {
    Json req;
    req["cmd"] = "set_guest_caps";
    req["caps"] = caps;
    co_return co_await checked(std::move(req), "set_guest_caps");
}

QCoro::Task<Result<Done>> setVpnConsume(std::optional<qint64> exitVirtualId) {
    Json req;
    req["cmd"] = "set_vpn_consume";
    req["exit_virtual_id"] = exitVirtualId ? Json(*exitVirtualId) : Json(nullptr);
    co_return co_await checked(std::move(req), "set_vpn_consume");
}

QCoro::Task<Result<Done>> setExitGateway(bool enabled) {
    Json req;
    req["cmd"] = "set_exit_gateway";
    req["enabled"] = enabled;
    co_return co_await checked(std::move(req), "set_exit_gateway");
}

QCoro::Task<Result<Done>> networkChanged() {
    Json req = command("network_changed");
    co_return co_await unchecked(std::move(req));
}

QCoro::Task<Result<QList<MigratedFile>>> migrateLegacy() {
    Json req = command("migrate_legacy");
    auto r = co_await call(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    if (auto ok = checkOk(r->json, "migrate_legacy"); !ok) co_return std::unexpected(ok.error());
    co_return decodeWith([&] {
        QList<MigratedFile> files;
        for (const auto& f : jf::list(r->json, "files")) {
            MigratedFile m{jf::text(f, "path"), jf::text(f, "hex")};
            if (!m.path.isEmpty()) files.append(m);
        }
        return files;
    });
}

QCoro::Task<Result<BackupStatus>> getBackupStatus() {
    Json req = command("get_backup_status");
    auto r = co_await callBackup(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    co_return decodeWith([&] { return BackupStatus::fromJson(r->json); });
}

QCoro::Task<Result<Done>> setBackupConfig(const BackupConfig& config) {
    Json req;
    req["cmd"] = "set_backup_config";
    req["config"] = config.toJson();
    co_return co_await checkedBackup(std::move(req), "set_backup_config");
}

QCoro::Task<Result<Done>> backupNow() {
    Json req = command("backup_now");
    co_return co_await checkedBackup(std::move(req), "backup_now");
}

QCoro::Task<Result<QList<BackupIndexRow>>> queryBackupIndex(const QString& query) {
    Json req;
    req["cmd"] = "query_backup_index";
    req["query"] = jf::toStd(query);
    req["limit"] = 400;
    auto r = co_await callBackup(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    co_return decodeWith([&] {
        QList<BackupIndexRow> rows;
        for (const auto& x : jf::list(r->json, "rows")) rows.append(BackupIndexRow::fromJson(x));
        return rows;
    });
}

}  // namespace vq::app::service_client
