#include "qhttp/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>

#include <cerrno>
#include <cstring>

#include <QIODevice>
#include <QNetworkProxy>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include "connection.h"
#include "connection_phase.h"
#include "vq/common/tcp_owner.h"

namespace qhttp {

namespace {

constexpr qsizetype kInputMax = 64 * 1024;  // unparsed bytes held per connection
constexpr qsizetype kFeedStep = 16 * 1024;  // bytes parsed at once (bounds body growth)
constexpr qint64 kDevicePiece = 64 * 1024;
constexpr int kLingerMs = 2000;
// QTcpServer stops accepting for good after an accept that failed for want of
// descriptors (or worse); it takes connections again after this pause.
constexpr int kAcceptPauseMs = 200;
constexpr qint64 kLingerMax = 4 * 1024 * 1024;
constexpr qsizetype kOutGather = 64 * 1024;  // gathered answer bytes handed over at once

// IPv4 callers reached through a mapped address count as their IPv4 address.
QHostAddress plainAddress(const QHostAddress& a) {
    bool v4 = false;
    const quint32 ip = a.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip) : a;
}

bool isWildcard(const QHostAddress& a) {
    return a.isNull() || a == QHostAddress(QHostAddress::Any) ||
           a == QHostAddress(QHostAddress::AnyIPv4) || a == QHostAddress(QHostAddress::AnyIPv6);
}

bool bodylessStatus(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// A listening socket bound with IP_FREEBIND / IPV6_FREEBIND; -1 with errno on failure.
int freebindListener(const QHostAddress& address, quint16 port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        sin->sin_addr.s_addr = htonl(address.toIPv4Address());
        len = sizeof *sin;
        family = AF_INET;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        Q_IPV6ADDR raw = address.toIPv6Address();
        std::memcpy(&sin6->sin6_addr, raw.c, 16);
        len = sizeof *sin6;
        family = AF_INET6;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET) {
        ::setsockopt(fd, SOL_IP, IP_FREEBIND, &one, sizeof one);
    } else {
        ::setsockopt(fd, SOL_IPV6, IPV6_V6ONLY, &one, sizeof one);
        ::setsockopt(fd, SOL_IPV6, IPV6_FREEBIND, &one, sizeof one);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

QByteArray statusLine(int status) {
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + Exchange::reasonPhrase(status) + "\r\n";
}

PhaseObserver& phaseObserver() {
    static PhaseObserver observer;
    return observer;
}

}  // namespace

// ---------------------------------------------------------------- phases

bool legalMove(Phase from, Phase to) {
    if (to == Phase::Dead) return from != Phase::Dead;
    switch (from) {
        case Phase::ReadingHead:
            return to == Phase::HeadDelivered || to == Phase::Closing;
        case Phase::HeadDelivered:
            return to == Phase::ReadingBody || to == Phase::Closing;
        case Phase::ReadingBody:
            return to == Phase::Answering || to == Phase::Closing;
        case Phase::Answering:
            return to == Phase::ReadingHead || to == Phase::Closing;
        case Phase::Closing:
            return to == Phase::Lingering;
        case Phase::Lingering:
        case Phase::Dead:
            return false;
    }
    return false;
}

const char* toString(Phase p) {
    switch (p) {
        case Phase::ReadingHead:
            return "reading head";
        case Phase::HeadDelivered:
            return "head delivered";
        case Phase::ReadingBody:
            return "reading body";
        case Phase::Answering:
            return "answering";
        case Phase::Closing:
            return "closing";
        case Phase::Lingering:
            return "lingering";
        case Phase::Dead:
            return "dead";
    }
    return "?";
}

void setPhaseObserver(PhaseObserver observer) {
    phaseObserver() = std::move(observer);
}

// ---------------------------------------------------------------- Exchange

Exchange::Exchange(Connection* c, RequestHead head)
    : QObject(c), conn_(c), head_(std::move(head)), reached_(Phase::HeadDelivered) {}

Exchange::~Exchange() = default;

std::optional<QString> Exchange::queryItem(const QString& key) const {
    QUrlQuery q(QString::fromUtf8(head_.query));
    const auto items = q.queryItems(QUrl::FullyDecoded);
    for (const auto& [k, v] : items)
        if (k == key) return v;
    return std::nullopt;
}

bool Exchange::current() const {
    return !gone_ && conn_->ex_ == this;
}

bool Exchange::bodyAccepted() const {
    return reached_ >= Phase::ReadingBody;
}

bool Exchange::bodyComplete() const {
    return reached_ >= Phase::Answering;
}

void Exchange::acceptBody() {
    if (bodyAccepted() || !current()) return;
    if (!conn_->enter(Phase::ReadingBody)) return;
    if (head_.hasBody() && head_.expectContinue && !responseStarted())
        conn_->writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
    conn_->parser_.continueBody();
    conn_->schedulePump();
}

void Exchange::discardBody() {
    dropBody_ = true;
    body_.clear();
    bodyPos_ = 0;
    acceptBody();
}

QByteArray Exchange::readBody(qint64 max) {
    qint64 n = bodyAvailable();
    if (max >= 0 && max < n) n = max;
    QByteArray out = body_.mid(bodyPos_, n);
    bodyPos_ += n;
    if (bodyPos_ == body_.size()) {
        body_.clear();
        bodyPos_ = 0;
    } else if (bodyPos_ > 64 * 1024) {
        body_.remove(0, bodyPos_);
        bodyPos_ = 0;
    }
    if (current()) conn_->schedulePump();
    return out;
}

void Exchange::respond(int status, const QByteArray& body, const QByteArray& contentType,
                       const Headers& headers) {
    Headers h = headers;
    if (!contentType.isEmpty()) h.append({"Content-Type", contentType});
    beginResponse(status, h, body.size());
    write(body);
    end();
}

void Exchange::beginResponse(int status, const Headers& headers, qint64 contentLength) {
    if (responseStarted() || gone_) return;
    answer_ = Answer::Started;
    const bool headOnly = head_.method == "HEAD" || bodylessStatus(status);
    const bool http11 = head_.versionMajor > 1 || head_.versionMinor >= 1;
    // A body left unread in the stream cannot be skipped to reach another request.
    bool close = !head_.keepAlive || conn_->lastRequest_ || (head_.hasBody() && !bodyAccepted());
    QByteArray out = statusLine(status);
    for (const auto& [k, v] : headers) {
        if (k.compare("Content-Length", Qt::CaseInsensitive) == 0 ||
            k.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            continue;
        if (k.compare("Connection", Qt::CaseInsensitive) == 0) {
            if (v.toLower().contains("close")) close = true;
            continue;
        }
        // A value with a line break would split the answer.
        if (k.contains('\r') || k.contains('\n') || v.contains('\r') || v.contains('\n')) continue;
        out += k + ": " + v + "\r\n";
    }
    if (contentLength >= 0) {
        declared_ = contentLength;
        framing_ = headOnly ? Framing::None : Framing::Length;
        if (!bodylessStatus(status) || status == 304)
            out += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    } else if (headOnly) {
        framing_ = Framing::None;
    } else if (http11) {
        framing_ = Framing::Chunked;
        out += "Transfer-Encoding: chunked\r\n";
    } else {
        framing_ = Framing::UntilClose;
        close = true;
    }
    if (close)
        out += "Connection: close\r\n";
    else if (!http11)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (close) conn_->lastRequest_ = true;
    // A small answer's body joins its head in the same buffer: room for both at once,
    // instead of growing it while the body is appended.
    if (framing_ == Framing::Length && contentLength > 0 && contentLength <= kOutGather)
        conn_->out_.reserve(conn_->out_.size() + out.size() + contentLength);
    conn_->writeRaw(out);
}

bool Exchange::write(const QByteArray& data) {
    if (answer_ != Answer::Started || gone_) return false;
    if (framing_ == Framing::None || data.isEmpty()) return true;
    switch (framing_) {
        case Framing::Length:
            if (written_ + data.size() > declared_) return false;
            conn_->writeRaw(data);
            break;
        case Framing::Chunked:
            conn_->writeRaw(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
            break;
        case Framing::UntilClose:
        case Framing::None:
            conn_->writeRaw(data);
            break;
    }
    written_ += data.size();
    return true;
}

void Exchange::end() {
    if (responseEnded() || gone_) return;
    if (!responseStarted()) beginResponse(200, {}, 0);
    answer_ = Answer::Ended;
    device_.reset();
    if (framing_ == Framing::Chunked) conn_->writeRaw("0\r\n\r\n");
    // A short answer leaves the client waiting for bytes that never come: only
    // closing tells it the answer is over.
    if (framing_ == Framing::Length && written_ < declared_) conn_->lastRequest_ = true;
    conn_->flushOut();
    conn_->responseEnded();
}

void Exchange::respondDevice(int status, const Headers& headers, std::unique_ptr<QIODevice> device,
                             qint64 length) {
    if (responseStarted() || gone_) return;
    if (!device || !device->isOpen()) {
        respond(500, "cannot read the file\n", "text/plain");
        return;
    }
    if (length < 0 && !device->isSequential()) length = device->size() - device->pos();
    beginResponse(status, headers, length);
    if (framing_ == Framing::None || length == 0) {
        end();
        return;
    }
    device_ = std::move(device);
    deviceLeft_ = length;  // -1: until the device ends
    if (device_->isSequential())
        connect(device_.get(), &QIODevice::readyRead, this, &Exchange::pumpDevice);
    pumpDevice();
}

void Exchange::pumpDevice() {
    while (device_ && !gone_ && !responseEnded() &&
           bytesPending() < conn_->limits_.outputBufferBytes) {
        qint64 want = kDevicePiece;
        if (deviceLeft_ >= 0 && deviceLeft_ < want) want = deviceLeft_;
        QByteArray piece = device_->read(want);
        if (piece.isEmpty()) {
            // A pipe or socket may simply have nothing yet; its readyRead comes back here.
            if (device_->isSequential() && !device_->atEnd()) return;
            end();  // a short answer makes end() close the connection
            return;
        }
        write(piece);
        if (deviceLeft_ > 0) deviceLeft_ -= piece.size();
        if (deviceLeft_ == 0) {
            end();
            return;
        }
    }
}

qint64 Exchange::bytesPending() const {
    return gone_ ? 0 : conn_->pendingOut();
}

void Exchange::markGone() {
    if (gone_) return;
    gone_ = true;
    device_.reset();
    emit clientLeft();
}

QByteArray Exchange::reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 423:
            return "Locked";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 507:
            return "Insufficient Storage";
        default:
            return "Status";
    }
}

// ---------------------------------------------------------------- Connection

Connection::Connection(Server* server, QTcpSocket* socket, bool secure, quint64 id, QString ingress,
                       Admitted admitted)
    : QObject(server),
      server_(server),
      sock_(socket),
      secure_(secure),
      limits_(server->limits()),
      parser_(limits_),
      phase_(Phase::ReadingHead),
      source_(plainAddress(socket->peerAddress())),
      ticket_(std::move(admitted.ticket)),
      quietMs_(admitted.quietMs),
      id_(id),
      ingress_(std::move(ingress)) {
    sock_->setParent(this);
    // Qt stops reading the socket once this much waits unread, so a client that sends
    // faster than the handler takes meets TCP flow control instead of our memory.
    sock_->setReadBufferSize(kInputMax);
    idle_.setSingleShot(true);
    idle_.setInterval(limits_.idleTimeoutMs);
    headTimer_.setSingleShot(true);
    headTimer_.setInterval(limits_.headTimeoutMs);
    linger_.setSingleShot(true);
    linger_.setInterval(kLingerMs);
    rate_.setSingleShot(true);
    rate_.setInterval(limits_.bodyRateWindowMs);
    connect(&rate_, &QTimer::timeout, this, &Connection::onRateWindow);
    connect(&idle_, &QTimer::timeout, this, [this] {
        if (ex_ && !ex_->responseEnded()) ex_->markGone();
        sock_->abort();
    });
    quiet_.setSingleShot(true);
    quiet_.setInterval(quietMs_);
    connect(&quiet_, &QTimer::timeout, this, [this] {
        // Bytes that came with the timer's expiry are read first: they may begin a request.
        if (sock_->bytesAvailable() > 0) {
            pump();
            if (!awaitingRequest()) return;
        }
        sock_->abort();
    });
    connect(&headTimer_, &QTimer::timeout, this, [this] { answerError(408, "Request Timeout"); });
    connect(&linger_, &QTimer::timeout, this, [this] { sock_->abort(); });
    connect(sock_, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
    connect(sock_, &QTcpSocket::bytesWritten, this, &Connection::onBytesWritten);
    if (auto* ssl = qobject_cast<QSslSocket*>(sock_))
        connect(ssl, &QSslSocket::encryptedBytesWritten, this, &Connection::onBytesWritten);
    connect(sock_, &QTcpSocket::disconnected, this, &Connection::onDisconnected);
    server_->conns_.append(this);
    ++server_->perSource_[source_];
    onReadyRead();
    updateTimers();
}

Connection::~Connection() {
    if (server_) server_->release(this);
}

bool Connection::enter(Phase next) {
    const Phase was = phase_;
    if (!legalMove(was, next)) {
        qWarning("qhttp: a connection cannot go from %s to %s", toString(was), toString(next));
        return false;
    }
    phase_ = next;
    if (ex_ && next <= Phase::Answering && next > ex_->reached_) ex_->reached_ = next;
    if (const auto& observe = phaseObserver()) observe(this, was, next);
    return true;
}

void Connection::drop() {
    if (ex_ && !ex_->responseEnded()) ex_->markGone();
    if (phase_ != Phase::Dead) enter(Phase::Dead);
    server_->release(this);
    server_ = nullptr;
    sock_->abort();
    deleteLater();
}

void Connection::onReadyRead() {
    if (phase_ == Phase::Dead) return;
    if (phase_ == Phase::Lingering) {
        lingered_ += sock_->readAll().size();
        if (lingered_ > kLingerMax) sock_->abort();
        return;
    }
    pump();
}

void Connection::fill() {
    qint64 avail = sock_->bytesAvailable();
    if (avail <= 0 || in_.size() >= kInputMax) return;
    QByteArray more = sock_->read(qMin<qint64>(avail, kInputMax - in_.size()));
    if (more.isEmpty()) return;
    in_ += more;
    idle_.start();
}

void Connection::schedulePump() {
    if (pumping_ || pumpQueued_ || phase_ == Phase::Dead) return;
    pumpQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            pumpQueued_ = false;
            pump();
        },
        Qt::QueuedConnection);
}

void Connection::pump() {
    if (phase_ == Phase::Dead || phase_ == Phase::Lingering || pumping_) return;
    pumping_ = true;
    for (;;) {
        fill();
        const auto st = parser_.state();
        if (st == RequestParser::State::Failed) {
            // Answered once; a closing connection reads no further.
            if (phase_ != Phase::Closing) answerError(parser_.errorStatus(), parser_.errorReason());
            break;
        }
        if (st == RequestParser::State::HeadReady) {
            if (!ex_ && phase_ == Phase::ReadingHead) {
                deliverHead();
                if (phase_ == Phase::Dead) break;
                continue;
            }
            break;  // the handler has not taken the body (yet)
        }
        if (st == RequestParser::State::Done) {
            if (ex_ && !ex_->bodyComplete()) {
                enter(Phase::Answering);
                if (!ex_->dropBody_) emit ex_->bodyEnded();
                if (phase_ == Phase::Dead) break;
            }
            if (ex_ && ex_->responseEnded()) {
                finishExchange();
                if (phase_ != Phase::ReadingHead) break;
                continue;
            }
            if (!ex_ && phase_ == Phase::ReadingHead) {
                parser_.nextMessage();
                continue;
            }
            break;  // waiting for the answer
        }
        if (phase_ == Phase::Closing || in_.isEmpty()) break;
        if (st == RequestParser::State::Body && ex_ && !ex_->dropBody_ &&
            ex_->bodyAvailable() >= limits_.bodyBufferBytes)
            break;  // the handler is behind: leave the rest in the socket
        QByteArray chunk;
        qsizetype used = parser_.feed(in_.constData(), qMin(in_.size(), kFeedStep), &chunk);
        in_.remove(0, used);
        if (st == RequestParser::State::Head && parser_.headStarted() && !headTimer_.isActive())
            headTimer_.start();
        if (!chunk.isEmpty()) {
            onBodyBytes(std::move(chunk));
            if (phase_ == Phase::Dead) break;
        }
        if (used == 0 && parser_.state() == st) break;
    }
    pumping_ = false;
    if (phase_ != Phase::Dead) updateTimers();
}

void Connection::deliverHead() {
    headTimer_.stop();
    ex_ = new Exchange(this, parser_.head());
    ex_->peer_ = sock_->peerAddress();
    ex_->peerPort_ = sock_->peerPort();
    ex_->local_ = sock_->localAddress();
    ex_->localPort_ = sock_->localPort();
    ex_->secure_ = secure_;
    ex_->connectionId_ = id_;
    ex_->ingress_ = ingress_;
    enter(Phase::HeadDelivered);
    if (!ex_->head_.hasBody()) {
        // Nothing to accept: the end of the message follows at once.
        enter(Phase::ReadingBody);
        parser_.continueBody();
    }
    QPointer<Exchange> guard(ex_);
    if (server_) server_->dispatch(ex_);
    if (guard && !guard->responseStarted() && !server_) guard->respond(503);
}

void Connection::onBodyBytes(QByteArray&& chunk) {
    if (!ex_) return;
    ex_->bodyReceived_ += chunk.size();
    if (ex_->dropBody_) return;
    ex_->body_ += chunk;
    emit ex_->bodyReadyRead();
}

void Connection::responseEnded() {
    const auto st = parser_.state();
    if (st == RequestParser::State::HeadReady) {
        // Answered without reading the body: it still sits in the stream.
        lastRequest_ = true;
        finishExchange();
        return;
    }
    if (st == RequestParser::State::Done) {
        finishExchange();
        if (phase_ == Phase::ReadingHead) schedulePump();
        return;
    }
    // Body still arriving: drop the rest, then go on with the next request.
    ex_->dropBody_ = true;
    ex_->body_.clear();
    ex_->bodyPos_ = 0;
    if (lastRequest_) {
        finishExchange();
        return;
    }
    schedulePump();
}

void Connection::finishExchange() {
    if (!ex_) return;
    Exchange* e = ex_;
    // The answer may end inside the handler's reading of the body's last bytes, before
    // pump() saw the request complete.
    if (parser_.state() == RequestParser::State::Done && phase_ == Phase::ReadingBody)
        enter(Phase::Answering);
    if (lastRequest_) {
        enter(Phase::Closing);
        ex_ = nullptr;
        e->deleteLater();
        closeWhenFlushed();
        return;
    }
    enter(Phase::ReadingHead);
    ex_ = nullptr;
    e->deleteLater();
    if (parser_.state() == RequestParser::State::Done) parser_.nextMessage();
    updateTimers();
}

void Connection::answerError(int status, const QByteArray& reason) {
    headTimer_.stop();
    bool answerStarted = false;
    if (ex_) {
        answerStarted = ex_->responseStarted();
        if (!ex_->responseEnded()) ex_->markGone();
        ex_->deleteLater();
        ex_ = nullptr;
    }
    lastRequest_ = true;
    enter(Phase::Closing);
    if (answerStarted) {
        sock_->abort();
        return;
    }
    QByteArray body = reason + "\n";
    writeRaw(statusLine(status) + "Content-Type: text/plain\r\nContent-Length: " +
             QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    closeWhenFlushed();
}

void Connection::writeRaw(const QByteArray& data) {
    if (phase_ == Phase::Dead || phase_ == Phase::Lingering) return;
    // An answer's head and body gather in one buffer; the first piece is shared, not
    // copied, and the room for the rest is taken once (see beginResponse).
    if (out_.isEmpty() && out_.capacity() < data.size())
        out_ = data;
    else
        out_ += data;
    idle_.start();
    if (out_.size() >= kOutGather) {
        flushOut();
        return;
    }
    // What an answer writes in one go leaves together; a streamed answer's pieces
    // still leave as soon as control returns to the loop.
    if (!flushQueued_) {
        flushQueued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                flushQueued_ = false;
                flushOut();
            },
            Qt::QueuedConnection);
    }
}

void Connection::flushOut() {
    if (out_.isEmpty() || phase_ == Phase::Dead || phase_ == Phase::Lingering) return;
    // One buffer for the socket: its write notifier sends it with one call. (flush()
    // here would report bytesWritten from inside the caller's write.)
    sock_->write(out_);
    out_.clear();
}

qint64 Connection::pendingOut() const {
    qint64 n = out_.size() + sock_->bytesToWrite();
    if (auto* ssl = qobject_cast<QSslSocket*>(sock_)) n += ssl->encryptedBytesToWrite();
    return n;
}

void Connection::onBytesWritten() {
    if (phase_ == Phase::Dead) return;
    idle_.start();
    if (ex_ && !ex_->gone_) {
        QPointer<Exchange> e(ex_);
        if (e->device_) e->pumpDevice();
        if (e) emit e->bytesWritten();
    }
    if (phase_ == Phase::Closing) closeWhenFlushed();
    if (phase_ != Phase::Dead) updateTimers();
}

void Connection::closeWhenFlushed() {
    if (phase_ != Phase::Closing) return;
    flushOut();
    if (pendingOut() > 0) return;
    if (secure_) {
        sock_->disconnectFromHost();
        return;
    }
    // Half-close and drop what the client still sends until it closes: closing with
    // unread bytes (a body we refused) would reset the connection and could destroy
    // the answer before the client reads it.
    enter(Phase::Lingering);
    in_.clear();
    rate_.stop();
    ::shutdown(int(sock_->socketDescriptor()), SHUT_WR);
    lingered_ = sock_->readAll().size();
    linger_.start();
    quiet_.stop();
    idle_.stop();
    headTimer_.stop();
}

void Connection::onDisconnected() {
    if (phase_ == Phase::Dead) return;
    enter(Phase::Dead);
    quiet_.stop();
    idle_.stop();
    headTimer_.stop();
    linger_.stop();
    rate_.stop();
    if (ex_ && !ex_->responseEnded()) ex_->markGone();
    deleteLater();
}

bool Connection::awaitingRequest() const {
    return phase_ == Phase::ReadingHead && !ex_ && in_.isEmpty() && !parser_.headStarted() &&
           pendingOut() == 0;
}

bool Connection::bodyDue() const {
    return ex_ && parser_.state() == RequestParser::State::Body && ex_->bodyAccepted() &&
           (ex_->dropBody_ || ex_->bodyAvailable() < limits_.bodyBufferBytes) &&
           in_.size() < kInputMax;
}

void Connection::onRateWindow() {
    if (!bodyDue()) return;
    const qint64 got = ex_->bodyReceived_ - rateMark_;
    const qint64 need = qint64(limits_.minBodyBytesPerSec) * limits_.bodyRateWindowMs / 1000;
    if (got < need) {
        answerError(408, "Request Timeout: the body arrives too slowly");
        return;
    }
    rateMark_ = ex_->bodyReceived_;
    rate_.start();
}

void Connection::updateTimers() {
    if (phase_ == Phase::Dead || phase_ == Phase::Lingering) {
        quiet_.stop();
        return;
    }
    if (quietMs_ > 0 && awaitingRequest()) {
        if (!quiet_.isActive()) quiet_.start();
    } else {
        quiet_.stop();
    }
    if (limits_.minBodyBytesPerSec > 0 && bodyDue()) {
        if (!rate_.isActive()) {
            rateMark_ = ex_->bodyReceived_;
            rate_.start();
        }
    } else {
        rate_.stop();
    }
    bool clientDue = pendingOut() > 0 || !ex_ ||
                     (parser_.state() == RequestParser::State::Body && ex_->bodyAccepted() &&
                      (ex_->dropBody_ || ex_->bodyAvailable() < limits_.bodyBufferBytes));
    if (!clientDue)
        idle_.stop();
    else if (!idle_.isActive())
        idle_.start();
}

// ---------------------------------------------------------------- Server

Server::Server(QObject* parent) : QObject(parent) {}

Server::~Server() {
    close();
}

void Server::setTlsConfiguration(const QSslConfiguration& c) {
    tls_ = c;
}

bool Server::listen(const QHostAddress& address, quint16 port) {
    if (isWildcard(address)) {
        error_ = QStringLiteral("refusing to listen on a wildcard address");
        return false;
    }
    QTcpServer* l;
    if (tls_) {
        auto* s = new QSslServer(this);
        s->setSslConfiguration(*tls_);
        s->setHandshakeTimeout(limits_.headTimeoutMs);
        l = s;
    } else {
        l = new QTcpServer(this);
    }
    l->setProxy(QNetworkProxy::NoProxy);
    if (freebind_) {
        int fd = freebindListener(address, port);
        if (fd < 0 || !l->setSocketDescriptor(fd)) {
            error_ = fd < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : l->errorString();
            if (fd >= 0) ::close(fd);
            delete l;
            return false;
        }
    } else if (!l->listen(address, port)) {
        error_ = l->errorString();
        delete l;
        return false;
    }
    // Whoever asks who a caller is needs the interface its connection came in on.
    vq::net::keep_ingress(int(l->socketDescriptor()));
    const bool secure = tls_.has_value();
    connect(l, &QTcpServer::pendingConnectionAvailable, this,
            [this, l, secure] { onPending(l, secure); });
    connect(l, &QTcpServer::acceptError, l,
            [l] { QTimer::singleShot(kAcceptPauseMs, l, [l] { l->resumeAccepting(); }); });
    listeners_.append(l);
    return true;
}

quint16 Server::serverPort(int n) const {
    return n < listeners_.size() ? listeners_[n]->serverPort() : 0;
}

void Server::close() {
    for (auto* l : std::as_const(listeners_)) {
        l->close();
        l->deleteLater();
    }
    listeners_.clear();
    const auto conns = conns_;
    for (auto* c : conns) c->drop();
    conns_.clear();
    perSource_.clear();
}

void Server::release(Connection* c) {
    c->ticket_.reset();
    if (!conns_.removeOne(c)) return;
    auto it = perSource_.find(c->source_);
    if (it != perSource_.end() && --it.value() <= 0) perSource_.erase(it);
}

namespace {
// Connection numbers are unique in the process, across servers.
quint64 nextConnectionId() {
    static std::atomic<quint64> last{0};
    return ++last;
}
}  // namespace

void Server::setAdmissionCheck(AdmissionCheck c) {
    if (!c) {
        admit_ = nullptr;
        return;
    }
    admit_ = [c = std::move(c)](const Arrival& a) -> std::expected<Admitted, Refusal> {
        if (c(a)) return Admitted();
        return std::unexpected(Refusal{0, {}});
    };
}

void Server::setAdmissionAnswer(AdmissionAnswer a) {
    if (!a) {
        admit_ = nullptr;
        return;
    }
    admit_ = [a = std::move(a)](const Arrival& arrival) -> std::expected<Admitted, Refusal> {
        if (auto refusal = a(arrival)) return std::unexpected(std::move(*refusal));
        return Admitted();
    };
}

void Server::turnAway(QTcpSocket* s, const Refusal& r) {
    if (r.status == 0) {
        s->abort();
        s->deleteLater();
        return;
    }
    QByteArray out = statusLine(r.status);
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    if (!r.text.isEmpty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Length: " + QByteArray::number(r.text.size()) +
           "\r\nConnection: close\r\n\r\n" + r.text;
    // Half-closed once the answer is out, and whatever the client sends meanwhile read
    // and dropped: closing with its request unread would reset the connection and could
    // destroy the answer before the client reads it. Bounded in time and bytes.
    auto* dropped = new qint64(0);
    connect(s, &QObject::destroyed, [dropped] { delete dropped; });
    connect(s, &QTcpSocket::readyRead, s, [s, dropped] {
        *dropped += s->readAll().size();
        if (*dropped > kLingerMax) s->abort();
    });
    connect(s, &QTcpSocket::bytesWritten, s, [s] {
        if (s->bytesToWrite() == 0) ::shutdown(int(s->socketDescriptor()), SHUT_WR);
    });
    connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    connect(s, &QTcpSocket::errorOccurred, s, [s] {
        if (s->state() == QAbstractSocket::UnconnectedState) s->deleteLater();
    });
    QTimer::singleShot(kLingerMs, s, [s] {
        s->abort();
        s->deleteLater();
    });
    s->write(out);
}

void Server::onPending(QTcpServer* l, bool secure) {
    while (l->hasPendingConnections()) {
        QTcpSocket* s = l->nextPendingConnection();
        if (!s) break;
        const QHostAddress peer = plainAddress(s->peerAddress());
        const quint64 id = nextConnectionId();
        const QString ingress =
            QString::fromStdString(vq::net::tcp_ingress(int(s->socketDescriptor())));
        Admitted admitted;
        if (admit_) {
            auto admission = admit_(Arrival{peer, s->peerPort(), plainAddress(s->localAddress()),
                                            s->localPort(), id, ingress});
            if (!admission) {
                turnAway(s, admission.error());
                continue;
            }
            admitted = std::move(*admission);
        }
        if (conns_.size() >= limits_.maxConnections ||
            (limits_.maxPerSource > 0 && perSource_.value(peer) >= limits_.maxPerSource)) {
            s->write(
                "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: "
                "close\r\n\r\n");
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            s->disconnectFromHost();
            continue;
        }
        // Answers are written whole; without this the second segment of one would wait
        // for the client's delayed acknowledgement.
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        new Connection(this, s, secure, id, ingress, std::move(admitted));
    }
}

void Server::dispatch(Exchange* e) {
    if (handler_)
        handler_(e);
    else
        e->respond(404, "not found\n", "text/plain");
}

int Server::connectionCount() const {
    return int(conns_.size());
}

}  // namespace qhttp
