#include "webdav_client/dav_http.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <http_parser.h>
#include <memory>

#include <qcoro/qcorosignal.h>

#include "util/overlay_address.h"

namespace vq::app::webdav {

// Not in an anonymous namespace: a coroutine frame holds it.
namespace detail {

constexpr qint64 kChunk = 64 * 1024;

// One request on one connection:
//   connecting (connect limit) → sending (pause limit) → awaiting the answer (answer
//   limit from the request's end) → done.
// Whatever ends it (answer complete, error, limit) ends it once, through finish().
class Exchange : public QObject {
    Q_OBJECT
  public:
    Exchange(DavRequest req, DavLimits limits) : req_(std::move(req)), limits_(limits) {
        http_parser_init(&parser_, HTTP_RESPONSE);
        parser_.data = this;
        http_parser_settings_init(&settings_);
        settings_.on_body = [](http_parser* p, const char* at, size_t len) {
            return static_cast<Exchange*>(p->data)->onBody(at, len);
        };
        settings_.on_message_complete = [](http_parser* p) {
            static_cast<Exchange*>(p->data)->complete_ = true;
            return 0;
        };
        socket_.setProxy(QNetworkProxy::NoProxy);
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { fail(timeoutText()); });
        connect(&socket_, &QTcpSocket::connected, this, &Exchange::sendRequest);
        connect(&socket_, &QTcpSocket::readyRead, this, &Exchange::readSome);
        connect(&socket_, &QTcpSocket::bytesWritten, this, &Exchange::writeMore);
        connect(&socket_, &QTcpSocket::disconnected, this, &Exchange::closedByPeer);
        connect(&socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
            if (e == QAbstractSocket::RemoteHostClosedError) return closedByPeer();
            fail(socket_.errorString());
        });
    }

    void start() {
        if (!req_.bodyFile.isEmpty()) {
            file_.setFileName(req_.bodyFile);
            if (!file_.open(QIODevice::ReadOnly))
                return fail(QStringLiteral("cannot read ") + req_.bodyFile + QStringLiteral(": ") +
                            file_.errorString());
        }
        stage_ = Stage::connecting;
        timer_.start(limits_.connectMs);
        const QHostAddress literal(req_.host);
        if (!literal.isNull())
            socket_.connectToHost(literal, req_.port);
        else
            socket_.connectToHost(req_.host, req_.port);
    }

    bool done() const { return stage_ == Stage::done; }
    DavAnswer answer() const { return answer_; }

  signals:
    void finished();

  private:
    enum class Stage { idle, connecting, sending, awaiting, done };

    QString timeoutText() const {
        switch (stage_) {
            case Stage::connecting:
                return QStringLiteral("connect timed out after %1 ms").arg(limits_.connectMs);
            case Stage::sending:
                return QStringLiteral("sending stalled for %1 ms").arg(limits_.answerMs);
            default:
                return QStringLiteral("no answer within %1 ms").arg(limits_.answerMs);
        }
    }

    void sendRequest() {
        stage_ = Stage::sending;
        timer_.start(limits_.answerMs);
        const qint64 length = file_.isOpen() ? file_.size() : req_.body.size();
        QByteArray head = req_.method + ' ' + req_.target + " HTTP/1.1\r\n";
        const QString host = isIpv6Literal(req_.host) ? u'[' + req_.host + u']' : req_.host;
        head += "Host: " + host.toUtf8() + ':' + QByteArray::number(req_.port) + "\r\n";
        for (const auto& [name, value] : req_.headers) head += name + ": " + value + "\r\n";
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket_.write(head);
        if (!file_.isOpen()) socket_.write(req_.body);
        writeMore();
    }

    void writeMore() {
        if (stage_ != Stage::sending) return;
        timer_.start(limits_.answerMs);
        while (file_.isOpen() && !file_.atEnd() && socket_.bytesToWrite() < kChunk) {
            const QByteArray chunk = file_.read(kChunk);
            if (chunk.isEmpty()) return fail(QStringLiteral("read failed: ") + file_.errorString());
            socket_.write(chunk);
        }
        if ((!file_.isOpen() || file_.atEnd()) && socket_.bytesToWrite() == 0) {
            stage_ = Stage::awaiting;
            timer_.start(limits_.answerMs);
        }
    }

    void readSome() {
        const QByteArray data = socket_.readAll();
        feed(data.constData(), size_t(data.size()));
    }

    void closedByPeer() {
        if (done()) return;
        readSome();
        if (done()) return;
        feed(nullptr, 0);  // the end of a body that runs until the connection closes
        if (!done()) fail(QStringLiteral("connection closed before the answer ended"));
    }

    void feed(const char* data, size_t len) {
        if (done()) return;
        const size_t used = http_parser_execute(&parser_, &settings_, data, len);
        if (cut_) return finishWith(QString());
        if (parser_.http_errno != HPE_OK || used != len) {
            return fail(QStringLiteral("bad answer: ") +
                        QString::fromLatin1(http_errno_description(HTTP_PARSER_ERRNO(&parser_))));
        }
        if (complete_) finishWith(QString());
    }

    int onBody(const char* at, size_t len) {
        const qint64 room = req_.maxAnswerBytes - answer_.body.size();
        if (qint64(len) > room) {
            answer_.body.append(at, room);
            answer_.truncated = true;
            cut_ = true;
            return 1;  // stops the parser; the rest is not read
        }
        answer_.body.append(at, qsizetype(len));
        return 0;
    }

    void fail(const QString& error) {
        if (done()) return;
        answer_.status = 0;
        answer_.body.clear();
        finishWith(error);
    }

    void finishWith(const QString& error) {
        if (done()) return;
        if (error.isEmpty()) answer_.status = int(parser_.status_code);
        answer_.error = error;
        stage_ = Stage::done;
        timer_.stop();
        socket_.disconnect(this);
        socket_.abort();
        emit finished();
    }

    DavRequest req_;
    DavLimits limits_;
    Stage stage_ = Stage::idle;
    QTcpSocket socket_;
    QTimer timer_;
    QFile file_;
    http_parser parser_{};
    http_parser_settings settings_{};
    bool complete_ = false;
    bool cut_ = false;
    DavAnswer answer_;
};

}  // namespace detail

QCoro::Task<DavAnswer> davExchange(DavRequest request, DavLimits limits) {
    auto exchange = std::make_unique<detail::Exchange>(std::move(request), limits);
    exchange->start();
    if (!exchange->done()) co_await qCoro(exchange.get(), &detail::Exchange::finished);
    co_return exchange->answer();
}

}  // namespace vq::app::webdav

#include "dav_http.moc"
