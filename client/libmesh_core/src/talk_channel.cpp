#include "talk_channel.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "core_log.h"
#include "host_addrs.h"
#include "qhttp/server.h"

namespace vq::core {

namespace {

void answer(qhttp::Exchange* e, int status, const std::string& error = {}) {
    nlohmann::ordered_json j = {{"ok", status == 200}};
    if (!error.empty()) j["error"] = error;
    e->respond(status, QByteArray::fromStdString(j.dump()), "application/json");
}

}  // namespace

TalkChannel::TalkChannel(TalkState& state, QObject* parent)
    : QObject(parent), state_(state), net_(new QNetworkAccessManager(this)) {
    net_->setProxy(QNetworkProxy::NoProxy);
    net_->setTransferTimeout(15'000);
    auto* timer = new QTimer(this);
    timer->setInterval(1000);
    connect(timer, &QTimer::timeout, this, &TalkChannel::tick);
    timer->start();
    rebind();
}

TalkChannel::~TalkChannel() {
    for (auto* s : std::as_const(servers_)) s->close();
}

void TalkChannel::rebind() {
    QMap<QString, PeerAddress> want;
    for (const auto& a : state_.listen_addresses())
        want.insert(QString::fromStdString(a.text()), a);
    for (auto it = servers_.begin(); it != servers_.end();) {
        if (!want.contains(it.key())) {
            log_line("talk: stopped listening on " + it.key().toStdString());
            it.value()->close();
            it.value()->deleteLater();
            it = servers_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = want.cbegin(); it != want.cend(); ++it) {
        if (servers_.contains(it.key())) continue;
        auto* s = new qhttp::Server(this);
        qhttp::Limits limits;
        limits.maxConnections = 64;
        s->setLimits(limits);
        s->setFreebind(true);
        // Only sync peers are read at all, and only through the tunnel (a LAN neighbour
        // can send from any overlay address): anyone else is closed before its head.
        s->setAdmissionCheck([this](const qhttp::Arrival& a) {
            const CallerOrigin who = caller_origin_of(a.peer, a.local, a.ingress);
            if (who.vid && state_.is_sync_peer(a.peer)) return true;
            refusedLog(a.peer, who.device()  ? "not a sync peer"
                               : who.local() ? "a process of this machine, not a sync peer"
                                             : "not a device of the tunnel");
            return false;
        });
        s->setHandler([this](qhttp::Exchange* e) { handle(e); });
        if (!s->listen(it.value().addr, it.value().port)) {
            log_line("talk: cannot listen on " + it.key().toStdString() + ": " +
                     s->errorString().toStdString());
            delete s;
            continue;
        }
        log_line("talk: listening on " + it.key().toStdString());
        servers_.insert(it.key(), s);
    }
}

void TalkChannel::refusedLog(const QHostAddress& peer, const char* why) {
    const QString key = peer.toString();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (refusedLogged_.contains(key) && now - refusedLogged_[key] < 30'000) return;
    if (refusedLogged_.size() > 1024) refusedLogged_.clear();
    refusedLogged_[key] = now;
    log_line("talk: refused a connection from " + key.toStdString() + ": " + why);
}

qint64 TalkChannel::logNow() const {
    return logClock_ ? logClock_() : QDateTime::currentMSecsSinceEpoch();
}

void TalkChannel::refusedMessage(const QHostAddress& peer, int status, const std::string& why) {
    // Another account's device may post message after message past its allowance: the log
    // keeps one line a minute per address and status, the others counted on the next.
    const auto ending =
        refusedMessages_.say(peer.toString() + u' ' + QString::number(status), logNow());
    if (!ending) return;
    log_line("talk: refused a message from " + peer.toString().toStdString() + ": " + why +
             ending->toStdString());
}

void TalkChannel::handle(qhttp::Exchange* e) {
    if (!state_.is_sync_peer(e->peerAddress())) {
        answer(e, 403, "not a sync peer");
        return;
    }
    const bool jobs = e->path() == "/v1/talk/jobs", results = e->path() == "/v1/talk/results";
    if (!jobs && !results) {
        answer(e, 404, "not found");
        return;
    }
    if (e->method() != "POST") {
        answer(e, 405, "method not allowed");
        return;
    }
    if (!e->head().contentLength && !e->head().chunked) {
        answer(e, 411, "length required");
        return;
    }
    if (e->head().contentLength && *e->head().contentLength > kTalkMessageMax) {
        answer(e, 413, "message too large");
        return;
    }
    auto* body = new QByteArray;
    connect(e, &QObject::destroyed, [body] { delete body; });
    QPointer<qhttp::Exchange> ex(e);
    connect(e, &qhttp::Exchange::bodyReadyRead, this, [ex, body] {
        if (!ex || ex->responseStarted()) return;
        *body += ex->readBody();
        if (size_t(body->size()) > kTalkMessageMax) answer(ex, 413, "message too large");
    });
    connect(e, &qhttp::Exchange::bodyEnded, this, [this, ex, body, jobs] {
        if (!ex || ex->responseStarted()) return;
        *body += ex->readBody();
        std::string_view text(body->constData(), size_t(body->size()));
        std::string error;
        int status;
        if (jobs) {
            auto m = parse_job_message(text);
            status = m ? state_.accept_job(*m, ex->peerAddress(), &error) : 400;
            if (!m) error = m.error();
        } else {
            auto m = parse_result_message(text);
            status = m ? state_.accept_result(*m, ex->peerAddress(), &error) : 400;
            if (!m) error = m.error();
        }
        if (status != 200) refusedMessage(ex->peerAddress(), status, error);
        answer(ex, status, error);
    });
    e->acceptBody();
}

void TalkChannel::tick() {
    state_.scan_orders();
    for (const auto& d : state_.due_deliveries()) {
        if (inFlight_.contains(d.id)) continue;
        deliver(d);
    }
}

void TalkChannel::deliver(const TalkState::Delivery& d) {
    QUrl url;
    url.setScheme("http");
    url.setHost(d.peer.addr.toString());
    url.setPort(d.peer.port);
    url.setPath(QString::fromStdString(d.path));
    QNetworkRequest req(url);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    inFlight_.insert(d.id);
    QNetworkReply* reply = net_->post(req, QByteArray::fromStdString(d.body));
    const uint64_t id = d.id;
    const std::string peer = d.peer.text(), path = d.path;
    connect(reply, &QNetworkReply::finished, this, [this, reply, id, peer, path] {
        reply->deleteLater();
        inFlight_.remove(id);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // 409: the peer holds another job under this id; retrying cannot help.
        const bool done = status == 200 || status == 409 || status == 404;
        if (status != 200 && status != 0)
            log_line("talk: " + peer + " answered " + std::to_string(status) + " to " + path);
        state_.delivery_done(id, done);
    });
}

}  // namespace vq::core
