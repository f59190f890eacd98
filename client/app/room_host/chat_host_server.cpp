#include "room_host/chat_host_server.h"

#include <QHostAddress>
#include <QPointer>

#include "chat/chat_service.h"
#include "chat/wake_up.h"
#include "qhttp/caller_slots.h"
#include "qhttp/request_parser.h"
#include "qhttp/server.h"
#include "room_host/attach_gate.h"
#include "room_host/caller_identity.h"
#include "room_host/room_routes.h"

namespace vq::app {

// Outside the anonymous namespace: it lives in a coroutine frame of external linkage.
namespace detail {

// Until more of the body arrived, it ended, or the client or the exchange is gone.
QCoro::Task<> moreBody(QPointer<qhttp::Exchange> e) {
    if (!e) co_return;
    auto wake = std::make_shared<WakeUp>();
    QMetaObject::Connection conns[4] = {
        QObject::connect(e, &qhttp::Exchange::bodyReadyRead, [wake] { wake->fire(); }),
        QObject::connect(e, &qhttp::Exchange::bodyEnded, [wake] { wake->fire(); }),
        QObject::connect(e, &qhttp::Exchange::clientLeft, [wake] { wake->fire(); }),
        QObject::connect(e, &QObject::destroyed, [wake] { wake->fire(); })};
    co_await *wake;
    for (auto& c : conns) QObject::disconnect(c);
}

// Reads a whole request body, at most `cap` bytes, as it arrives.
QCoro::Task<BodyRead> readWholeBody(QPointer<qhttp::Exchange> e, qint64 cap) {
    BodyRead out;
    if (!e) co_return BodyRead{{}, false, true};
    if (e->head().contentLength && qint64(*e->head().contentLength) > cap) {
        out.tooLarge = true;  // answered at once; the unread body closes the connection
        co_return out;
    }
    e->acceptBody();
    for (;;) {
        if (!e) co_return BodyRead{{}, false, true};
        out.bytes += e->readBody();
        if (out.bytes.size() > cap) {
            out.bytes.clear();
            out.tooLarge = true;
            co_return out;
        }
        if (e->bodyComplete() && e->bodyAvailable() == 0) co_return out;
        if (e->clientGone()) co_return BodyRead{{}, false, true};
        co_await moreBody(e);
    }
}

// The next chunk of a body the route reads as it arrives.
QCoro::Task<BodyChunk> readBodyChunk(QPointer<qhttp::Exchange> e) {
    if (!e) co_return BodyChunk{{}, false, true};
    if (!e->bodyAccepted()) e->acceptBody();
    for (;;) {
        if (!e) co_return BodyChunk{{}, false, true};
        if (e->bodyAvailable() > 0) co_return BodyChunk{e->readBody(), false, false};
        if (e->bodyComplete()) co_return BodyChunk{{}, true, false};
        if (e->clientGone()) co_return BodyChunk{{}, false, true};
        co_await moreBody(e);
    }
}

// A request's streamed answer over its exchange; once the exchange is gone it takes
// nothing more and says so.
class ExchangeStream final : public ResponseStream {
  public:
    explicit ExchangeStream(QPointer<qhttp::Exchange> e) : e_(e) {
        if (!e_) return;
        connect(e_, &qhttp::Exchange::bytesWritten, this, &ResponseStream::writable);
        connect(e_, &qhttp::Exchange::clientLeft, this, [this] { leave(); });
        connect(e_, &QObject::destroyed, this, [this] { leave(); });
    }
    void begin(int status, const HeaderList& headers) override {
        if (!e_ || e_->responseStarted()) return;
        qhttp::Headers h;
        for (const auto& [k, v] : headers) h.append({k, v});
        e_->beginResponse(status, h);
    }
    bool write(const QByteArray& data) override {
        return e_ && !e_->clientGone() && e_->write(data);
    }
    void end() override {
        ended_ = true;
        if (e_ && !e_->clientGone()) e_->end();
    }
    bool started() const override { return !e_ || e_->responseStarted(); }
    bool gone() const override { return !e_ || e_->clientGone(); }
    qint64 pending() const override { return e_ ? e_->bytesPending() : 0; }

  private:
    void leave() {
        if (left_ || ended_) return;
        left_ = true;
        emit closed();
    }
    QPointer<qhttp::Exchange> e_;
    bool ended_ = false, left_ = false;
};

QCoro::Task<> answerExchange(ChatService& service, QPointer<qhttp::Exchange> e, qint64 cap,
                             AttachGate* gate) {
    RoomRequest req;
    req.gate = gate;
    req.method = e->method();
    req.path = e->path();
    req.query = e->query();
    req.peer = e->peerAddress();
    req.peerPort = e->peerPort();
    req.local = e->localAddress();
    req.localPort = e->localPort();
    req.ingress = e->ingress();
    req.readBody = [e, cap]() { return readWholeBody(e, cap); };
    req.readBodyUpTo = [e](qint64 own) { return readWholeBody(e, own); };
    if (e->head().contentLength) req.contentLength = qint64(*e->head().contentLength);
    req.chunked = e->head().chunked;
    req.readChunk = [e]() { return readBodyChunk(e); };
    req.drainBody = [e]() {
        if (e && !e->bodyAccepted()) e->discardBody();
    };
    req.respondDevice = [e](int status, const QByteArray& type, std::unique_ptr<QIODevice> device,
                            qint64 length) {
        if (!e || e->clientGone()) return;
        e->respondDevice(status, {{QByteArrayLiteral("Content-Type"), type}}, std::move(device),
                         length);
    };
    for (const auto& [name, value] : e->head().headers) req.headers.append({name, value});
    req.stream = std::make_shared<ExchangeStream>(e);
    req.loopbackIsThisDevice = [l = req.local, lp = req.localPort, p = req.peer,
                                pp = req.peerPort] {
        return loopbackCallerIsThisDevice(l, lp, p, pp);
    };
    auto serveRoomRequestTask = serveRoomRequest(service, std::move(req));
    const Answer a = co_await std::move(serveRoomRequestTask);
    // The one place answers are written (streamed ones wrote themselves); a client that
    // left gets none.
    if (a.streamed || !e || e->clientGone() || e->responseStarted()) co_return;
    e->respond(a.status, a.body, a.contentType);
}

}  // namespace detail

static_assert(ChatHostServer::kOtherSlots + ChatHostServer::kOwnerSlots ==
              qhttp::Limits{}.maxConnections);

ChatHostServer::ChatHostServer(ChatService& service, Options options)
    : service_(service),
      opt_(options),
      otherSlots_(std::make_unique<qhttp::CallerSlots>(kSlotsPerAccount, kOtherSlots)) {}

ChatHostServer::~ChatHostServer() {
    for (auto& [addr, server] : listeners_) server->close();
}

QStringList ChatHostServer::usableAddrs(const QStringList& addrs) {
    QStringList out;
    for (const QString& a : addrs)
        if (!a.isEmpty() && a != u"0.0.0.0" && !out.contains(a)) out.append(a);
    return out;
}

std::unique_ptr<ChatHostServer> ChatHostServer::start(const QStringList& addrs,
                                                      ChatService& service, Options options) {
    std::unique_ptr<ChatHostServer> s(new ChatHostServer(service, options));
    for (const QString& a : usableAddrs(addrs)) s->bindOne(a);
    return s;
}

bool ChatHostServer::bindOne(const QString& addr) {
    QHostAddress address;
    if (!address.setAddress(addr)) return false;
    auto* server = new qhttp::Server(this);
    server->setFreebind(true);
    // Who may call is known before a byte of the request: a stranger, or another user of
    // this machine, is answered at once and holds no seat (a local user's slow heads
    // would otherwise take every one of the loopback listener's); another account's
    // device holds a slot counted against its account.
    server->setAdmission(
        [this](const qhttp::Arrival& a) -> std::expected<qhttp::Ticket, qhttp::Refusal> {
            const CallerIdentity who = callerIdentity(a.peer, a.local, a.ingress);
            const auto refused = callerRefusal(service_, who, [&a] {
                return loopbackCallerIsThisDevice(a.local, a.localPort, a.peer, a.peerPort);
            });
            if (refused) return std::unexpected(qhttp::Refusal{403, refused->toUtf8()});
            if (service_.aiCallerIsMirror(who.vid)) return qhttp::Ticket();
            const std::optional<qint64> account = service_.guestAccountForVid(who.vid);
            const std::string caller = account && *account > 0
                                           ? "account " + std::to_string(*account)
                                           : "device " + std::to_string(*who.vid);
            auto slot = otherSlots_->take(caller);
            if (slot) return *slot;
            const QByteArray why = slot.error().caller ? "too many connections from this account"
                                                       : "too many connections from other accounts";
            service_.logFailure(QStringLiteral("room host: refused ") +
                                QString::fromStdString(caller) + QStringLiteral(": ") +
                                QString::fromLatin1(why));
            return std::unexpected(qhttp::Refusal{503, why, {{"Retry-After", "5"}}});
        });
    server->setHandler([this](qhttp::Exchange* e) { onExchange(e); });
    if (!server->listen(address, opt_.port)) {
        delete server;
        return false;
    }
    listeners_.append({addr, server});
    return true;
}

void ChatHostServer::onExchange(qhttp::Exchange* e) {
    // Owned by the service, not the server: a held request may outlive a stopped server
    // and then finds its exchange gone.
    service_.detach(detail::answerExchange(service_, QPointer<qhttp::Exchange>(e), opt_.maxJsonBody,
                                           opt_.gate));
}

QCoro::Task<> ChatHostServer::stop() {
    for (auto& [addr, server] : listeners_) {
        server->close();
        server->deleteLater();
    }
    listeners_.clear();
    co_return;
}

bool ChatHostServer::sameAddrs(const QStringList& addrs) const {
    const QStringList want = usableAddrs(addrs);
    const QStringList bound = boundAddrs();
    if (want.size() != bound.size()) return false;
    for (const QString& a : want)
        if (!bound.contains(a)) return false;
    return true;
}

QCoro::Task<> ChatHostServer::rebind(QStringList addrs) {
    const QStringList want = usableAddrs(addrs);
    for (qsizetype i = listeners_.size() - 1; i >= 0; --i) {
        if (want.contains(listeners_[i].first)) continue;
        listeners_[i].second->close();
        listeners_[i].second->deleteLater();
        listeners_.removeAt(i);
    }
    const QStringList bound = boundAddrs();
    for (const QString& a : want)
        if (!bound.contains(a)) bindOne(a);
    co_return;
}

QStringList ChatHostServer::boundAddrs() const {
    QStringList out;
    for (const auto& [addr, server] : listeners_) out.append(addr);
    return out;
}

quint16 ChatHostServer::portOf(const QString& addr) const {
    for (const auto& [a, server] : listeners_)
        if (a == addr) return server->serverPort();
    return 0;
}

ChatHostStarter::ChatHostStarter(ChatHostServer::Options options) : opt_(options) {
    if (!opt_.gate) {
        ownGate_ = std::make_unique<AttachGate>();
        opt_.gate = ownGate_.get();
    }
}

ChatHostStarter::~ChatHostStarter() = default;

QCoro::Task<std::unique_ptr<RoomHostServer>> ChatHostStarter::start(QStringList addrs,
                                                                    ChatService& service) {
    co_return ChatHostServer::start(addrs, service, opt_);
}

}  // namespace vq::app
