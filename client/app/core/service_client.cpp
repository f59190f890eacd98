#include "core/service_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <vector>

#include "util/json_fields.h"
#include "util/signal_wait.h"
#include "vq/common/tcp_owner.h"

namespace vq::app::service_client {

namespace {

namespace jf = vq::app::json;
using namespace std::chrono;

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

namespace hs = vq::helper;
namespace answer = vq::helper::answer;

QByteArray encode(const Json& request) {
    return QByteArray::fromStdString(request.dump(-1, ' ', false, Json::error_handler_t::replace));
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

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

std::string s8(const QString& s) {
    return s.toStdString();
}

QStringList qlist(const std::vector<std::string>& v) {
    QStringList out;
    for (const auto& e : v) out << q(e);
    return out;
}

std::vector<std::string> slist(const QStringList& v) {
    std::vector<std::string> out;
    out.reserve(size_t(v.size()));
    for (const auto& e : v) out.push_back(s8(e));
    return out;
}

// A virtual id as the channel carries it (32 bits).
Result<uint32_t> vidOf(qint64 vid) {
    if (vid < 0 || vid > qint64(UINT32_MAX))
        return failure(ErrorKind::Type, QStringLiteral("virtual id %1 does not fit").arg(vid));
    return uint32_t(vid);
}

// A record read from a reply, or a type error with the reader's text.
template <typename T>
Result<T> read(vq::Result<T> r) {
    if (!r) return failure(ErrorKind::Type, QStringLiteral("bad answer: ") + q(r.error().text));
    return std::move(*r);
}

// The record's reading for callers that want an exception (the Qt records' fromJson).
template <typename T>
T orThrow(vq::Result<T> r) {
    if (!r) throw jf::FieldError(r.error().text);
    return std::move(*r);
}

// A log line on its way to the daemon (sendLog's exchange, which nobody awaits).
struct LogSend {
    QTcpSocket* sock = nullptr;
    AnyOf* wake = nullptr;
    bool handedOver = false;  // every byte written and our side shut: the daemon has the line
};

struct LogSends {
    std::vector<LogSend*> inFlight;
    AnyOf* changed = nullptr;  // while endLogSends waits: a line handed over or an exchange ended
    void notify() {
        if (changed) emit changed->fired();
    }
};

LogSends& logSends() {
    static LogSends sends;
    return sends;
}

// Keeps a log send in the list for as long as its exchange runs.
class LogSendEntry {
  public:
    LogSendEntry(LogSend* send, QTcpSocket* sock, AnyOf* wake) : send_(send) {
        if (!send_) return;
        send_->sock = sock;
        send_->wake = wake;
        logSends().inFlight.push_back(send_);
    }
    ~LogSendEntry() {
        if (!send_) return;
        auto& sends = logSends();
        std::erase(sends.inFlight, send_);
        sends.notify();
    }
    LogSendEntry(const LogSendEntry&) = delete;
    LogSendEntry& operator=(const LogSendEntry&) = delete;

    void handedOver() {
        if (!send_) return;
        send_->handedOver = true;
        logSends().notify();
    }

  private:
    LogSend* send_;
};

QCoro::Task<Result<Reply>> exchange(hs::Request request, quint16 port, Timeouts t,
                                    LogSend* log = nullptr);

QCoro::Task<> sendLogTask(QString line) {
    hs::Request req = hs::Log{s8(line)};
    LogSend send;
    auto exchangeTask = exchange(std::move(req), kDaemonPort, Timeouts{}, &send);
    co_await std::move(exchangeTask);
}

}  // namespace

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

Result<Done> checkOk(const Json& reply, const char* cmd) {
    if (answer::ok(reply)) return Done{};
    return failure(ErrorKind::Command,
                   QString::fromLatin1(cmd) + " failed: " + q(answer::error_text(reply)));
}

namespace {

// One request on one connection, its answer decoded. A log send is listed while it runs.
QCoro::Task<Result<Reply>> exchange(hs::Request request, quint16 port, Timeouts t, LogSend* log) {
    const bool tunnelCommand = std::holds_alternative<hs::StartTunnel>(request) ||
                               std::holds_alternative<hs::StopTunnel>(request);
    const milliseconds replyLimit = tunnelCommand ? t.tunnelReply : t.reply;
    const QByteArray bytes = encode(hs::write_request(request));

    QTcpSocket sock;
    sock.setProxy(QNetworkProxy::NoProxy);
    AnyOf wake;
    QObject::connect(&sock, &QTcpSocket::connected, &wake, &AnyOf::fired);
    QObject::connect(&sock, &QTcpSocket::readyRead, &wake, &AnyOf::fired);
    QObject::connect(&sock, &QTcpSocket::bytesWritten, &wake, &AnyOf::fired);
    QObject::connect(&sock, &QTcpSocket::disconnected, &wake, &AnyOf::fired);
    QObject::connect(&sock, &QTcpSocket::errorOccurred, &wake, &AnyOf::fired);
    LogSendEntry listed(log, &sock, &wake);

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
    listed.handedOver();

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

}  // namespace

QCoro::Task<Result<Reply>> ServiceClient::call(hs::Request request, quint16 port) {
    auto exchangeTask = exchange(std::move(request), port, timeouts_);
    co_return co_await std::move(exchangeTask);
}

QCoro::Task<Result<Reply>> ServiceClient::callBackup(hs::Request request) {
    auto r = co_await call(request, kAgentPort);
    if (!r && r.error().kind == ErrorKind::Socket) {
        auto again = call(std::move(request), kDaemonPort);
        r = co_await std::move(again);
    }
    co_return r;
}

QCoro::Task<Result<Done>> ServiceClient::checked(hs::Request request) {
    const std::string cmd(hs::command_name(request));
    auto callTask = call(std::move(request));
    auto r = co_await std::move(callTask);
    if (!r) co_return std::unexpected(r.error());
    co_return checkOk(r->json, cmd.c_str());
}

QCoro::Task<Result<Done>> ServiceClient::unchecked(hs::Request request) {
    auto callTask = call(std::move(request));
    auto r = co_await std::move(callTask);
    if (!r) co_return std::unexpected(r.error());
    co_return Done{};
}

// The reply of a command whose refusal fails the call.
QCoro::Task<Result<Reply>> ServiceClient::okReply(hs::Request request) {
    const std::string cmd(hs::command_name(request));
    auto callTask = call(std::move(request));
    auto r = co_await std::move(callTask);
    if (!r) co_return r;
    if (auto ok = checkOk(r->json, cmd.c_str()); !ok) co_return std::unexpected(ok.error());
    co_return r;
}

QCoro::Task<Result<Done>> ServiceClient::checkedBackup(hs::Request request) {
    const std::string cmd(hs::command_name(request));
    auto callBackupTask = callBackup(std::move(request));
    auto r = co_await std::move(callBackupTask);
    if (!r) co_return std::unexpected(r.error());
    co_return checkOk(r->json, cmd.c_str());
}

// ---------------------------------------------------------------- records

TunnelStatus TunnelStatus::fromJson(const Json& j) {
    const answer::Status a = orThrow(answer::read_status(j));
    TunnelStatus s;
    s.tunnelActive = a.tunnel_active;
    if (a.address) s.address = q(*a.address);
    s.serviceVersion = a.service_version;
    s.vpnConsumeVid = a.vpn_consume_vid;
    s.exitCapabilityAvailable = a.exit_capability_available;
    for (const auto& p : a.peers) s.peers.append({p.virtual_id, q(p.state)});
    return s;
}

WgInfo WgInfo::fromJson(const Json& j) {
    const answer::WgInfo a = orThrow(answer::read_wg_info(j));
    return {q(a.wg_public_key), qlist(a.candidates), a.reachability_grade, a.relay_443_port,
            q(a.relay_443_cert_fp)};
}

TunnelStartResult TunnelStartResult::fromJson(const Json& j) {
    const answer::Start a = orThrow(answer::read_start(j));
    TunnelStartResult r;
    r.ok = a.ok;
    if (a.address) r.address = q(*a.address);
    if (a.error) r.error = q(*a.error);
    return r;
}

Result<vq::wg::PeerConfig> PeerConfig::toSchema() const {
    auto vid = vidOf(virtualId);
    if (!vid) return std::unexpected(vid.error());
    return vq::wg::PeerConfig{*vid,     s8(wgPublicKey),  slist(endpoints),
                              s8(ipv4), s8(mySourceIpv4), live};
}

Result<vq::wg::RelayCandidate> RelayCandidate::toSchema() const {
    if (transportMode < 0 || transportMode > 255)
        return failure(ErrorKind::Type,
                       QStringLiteral("relay transport mode %1 does not fit").arg(transportMode));
    return vq::wg::RelayCandidate{uint8_t(transportMode), s8(address), s8(certFp)};
}

vq::helper::SetRelayAllowlist RelayAllowlist::toSchema() const {
    hs::SetRelayAllowlist r;
    r.own = slist(own);
    for (const auto& g : grants) r.grants.push_back({s8(g.deviceKey), slist(g.peerKeys)});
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

int logSendsInFlight() {
    return int(logSends().inFlight.size());
}

int endLogSends(milliseconds limit) {
    auto& sends = logSends();
    const int ended = int(sends.inFlight.size());
    if (ended == 0) return 0;
    AnyOf changed;
    sends.changed = &changed;
    QEventLoop loop;
    QTimer limitTimer;
    limitTimer.setSingleShot(true);
    QObject::connect(&limitTimer, &QTimer::timeout, &loop, &QEventLoop::quit);
    bool untilGone = false;
    auto done = [&] {
        if (untilGone) return sends.inFlight.empty();
        return std::ranges::all_of(sends.inFlight, [](const LogSend* s) { return s->handedOver; });
    };
    QObject::connect(&changed, &AnyOf::fired, &loop, [&] {
        if (done()) loop.quit();
    });
    auto runUntilDone = [&] {
        if (done()) return;
        limitTimer.start(limit);
        loop.exec();
    };
    // A line still connecting or being written gets its chance to reach a daemon that is up.
    runUntilDone();
    // Nobody waits for the daemon's replies any more: each exchange wakes to a closed socket
    // and ends (its resumption is queued on the event loop).
    untilGone = true;
    for (LogSend* s : std::vector<LogSend*>(sends.inFlight)) {
        s->sock->abort();
        emit s->wake->fired();
    }
    runUntilDone();
    sends.changed = nullptr;
    return ended;
}

QCoro::Task<Result<TunnelStartResult>> ServiceClient::startTunnel(const QString& myIpv4,
                                                                  qint64 virtualId,
                                                                  const QString& libraryPath) {
    auto vid = vidOf(virtualId);
    if (!vid) co_return std::unexpected(vid.error());
    hs::Request req = hs::StartTunnel{s8(libraryPath), *vid, s8(myIpv4)};
    auto callTask = call(std::move(req));
    auto r = co_await std::move(callTask);
    if (!r) co_return std::unexpected(r.error());
    co_return decodeWith([&] { return TunnelStartResult::fromJson(r->json); });
}

QCoro::Task<Result<Done>> ServiceClient::stopTunnel() {
    hs::Request req = hs::StopTunnel{};
    auto uncheckedTask = unchecked(std::move(req));
    co_return co_await std::move(uncheckedTask);
}

QCoro::Task<Result<TunnelStatus>> ServiceClient::getStatus() {
    hs::Request req = hs::GetStatus{};
    auto callTask = call(std::move(req));
    auto r = co_await std::move(callTask);
    if (!r) co_return std::unexpected(r.error());
    co_return decodeWith([&] { return TunnelStatus::fromJson(r->json); });
}

QCoro::Task<Result<WgInfo>> ServiceClient::getWgInfo() {
    hs::Request req = hs::GetWgInfo{};
    auto okReplyTask = okReply(std::move(req));
    auto r = co_await std::move(okReplyTask);
    if (!r) co_return std::unexpected(r.error());
    co_return decodeWith([&] { return WgInfo::fromJson(r->json); });
}

QCoro::Task<Result<Done>> ServiceClient::setPeers(const QList<PeerConfig>& peers) {
    hs::SetPeers members;
    for (const auto& p : peers) {
        auto w = p.toSchema();
        if (!w) co_return std::unexpected(w.error());
        members.peers.push_back(std::move(*w));
    }
    hs::Request req = std::move(members);
    auto checkedTask = checked(std::move(req));
    co_return co_await std::move(checkedTask);
}

QCoro::Task<Result<Done>> ServiceClient::setRelayCandidates(
    const QList<RelayCandidate>& candidates) {
    hs::SetRelayCandidates members;
    for (const auto& c : candidates) {
        auto w = c.toSchema();
        if (!w) co_return std::unexpected(w.error());
        members.candidates.push_back(std::move(*w));
    }
    hs::Request req = std::move(members);
    auto uncheckedTask = unchecked(std::move(req));
    co_return co_await std::move(uncheckedTask);
}

QCoro::Task<Result<Done>> ServiceClient::setRelayAllowlist(const RelayAllowlist& list) {
    hs::Request req = list.toSchema();
    auto uncheckedTask = unchecked(std::move(req));
    co_return co_await std::move(uncheckedTask);
}

QCoro::Task<Result<Done>> ServiceClient::setGuestCaps(const QList<GuestCap>& caps) {
    hs::SetGuestCaps members;
    for (const auto& c : caps) {
        if (c.capabilities < 0 || c.capabilities > qint64(UINT32_MAX))
            co_return failure(ErrorKind::Type,
                              QStringLiteral("capabilities %1 do not fit").arg(c.capabilities));
        members.caps.push_back({s8(c.addr), uint32_t(c.capabilities)});
    }
    hs::Request req = std::move(members);
    auto checkedTask = checked(std::move(req));
    co_return co_await std::move(checkedTask);
}

QCoro::Task<Result<Done>> ServiceClient::setVpnConsume(std::optional<qint64> exitVirtualId) {
    hs::SetVpnConsume members;
    if (exitVirtualId) {
        auto vid = vidOf(*exitVirtualId);
        if (!vid) co_return std::unexpected(vid.error());
        members.exit_virtual_id = *vid;
    }
    hs::Request req = std::move(members);
    auto checkedTask = checked(std::move(req));
    co_return co_await std::move(checkedTask);
}

QCoro::Task<Result<Done>> ServiceClient::setExitGateway(bool enabled) {
    hs::Request req = hs::SetExitGateway{enabled};
    auto checkedTask = checked(std::move(req));
    co_return co_await std::move(checkedTask);
}

QCoro::Task<Result<Done>> ServiceClient::networkChanged() {
    hs::Request req = hs::NetworkChanged{};
    auto uncheckedTask = unchecked(std::move(req));
    co_return co_await std::move(uncheckedTask);
}

QCoro::Task<Result<QList<MigratedFile>>> ServiceClient::migrateLegacy() {
    hs::Request req = hs::MigrateLegacy{};
    auto okReplyTask = okReply(std::move(req));
    auto r = co_await std::move(okReplyTask);
    if (!r) co_return std::unexpected(r.error());
    auto files = read(answer::read_import(r->json));
    if (!files) co_return std::unexpected(files.error());
    QList<MigratedFile> out;
    for (const auto& f : *files) out.append({q(f.path), q(f.hex)});
    co_return out;
}

QCoro::Task<Result<BackupStatus>> ServiceClient::getBackupStatus() {
    hs::Request req = hs::GetBackupStatus{};
    auto callBackupTask = callBackup(std::move(req));
    auto r = co_await std::move(callBackupTask);
    if (!r) co_return std::unexpected(r.error());
    auto status = read(answer::read_backup_status(r->json));
    if (!status) co_return std::unexpected(status.error());
    co_return BackupStatus::fromSchema(*status);
}

QCoro::Task<Result<Done>> ServiceClient::setBackupConfig(const BackupConfig& config) {
    hs::Request req = hs::SetBackupConfig{config.toSchema()};
    auto checkedBackupTask = checkedBackup(std::move(req));
    co_return co_await std::move(checkedBackupTask);
}

QCoro::Task<Result<Done>> ServiceClient::backupNow() {
    hs::Request req = hs::BackupNow{};
    auto checkedBackupTask = checkedBackup(std::move(req));
    co_return co_await std::move(checkedBackupTask);
}

QCoro::Task<Result<QList<BackupIndexRow>>> ServiceClient::queryBackupIndex(const QString& query) {
    hs::Request req = hs::QueryBackupIndex{s8(query), 400};
    auto callBackupTask = callBackup(std::move(req));
    auto r = co_await std::move(callBackupTask);
    if (!r) co_return std::unexpected(r.error());
    auto rows = read(answer::read_index(r->json));
    if (!rows) co_return std::unexpected(rows.error());
    QList<BackupIndexRow> out;
    for (const auto& x : *rows) out.append({q(x.path), x.size, x.uploaded_ms, x.source_exists});
    co_return out;
}

}  // namespace vq::app::service_client
