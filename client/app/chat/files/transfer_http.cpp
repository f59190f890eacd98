#include "chat/files/transfer_http.h"

#include <QFileDevice>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "chat/host_calls.h"
#include "chat/wake_up.h"
#include "util/app_time.h"

namespace vq::app {

namespace detail {

struct StreamState {
    bool requestSent = false;
    bool finished = false;
    bool headSeen = false;
    qint64 sent = 0;
    QString timedOut;
    QString writeError;
    std::shared_ptr<WakeUp> wake = std::make_shared<WakeUp>();
    void poke() { wake->fire(); }
};

}  // namespace detail

namespace {

constexpr qint64 kCancelCheckMs = 300;
constexpr qint64 kMaxErrorBody = 64 * 1024;

bool replyHasHead(QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

}  // namespace

QCoro::Task<StreamAnswer> streamExchange(AppTime& time, StreamCall call) {
    auto nam = std::make_unique<QNetworkAccessManager>();
    nam->setProxy(QNetworkProxy::NoProxy);
    nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest req{QUrl(call.url)};
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (!call.contentType.isEmpty())
        req.setHeader(QNetworkRequest::ContentTypeHeader, call.contentType);
    req.setHeader(QNetworkRequest::ContentLengthHeader, call.upload ? call.uploadLength : 0);
    // A call without a body passes no body device at all: with an empty one Qt says neither
    // requestSent nor any upload progress until the answer comes, so a question the host
    // holds open (the upload gate, waiting for its user) would read as a connect timeout.
    QNetworkReply* reply = call.upload ? nam->sendCustomRequest(req, call.method, call.upload)
                                       : nam->sendCustomRequest(req, call.method);

    auto st = std::make_shared<detail::StreamState>();
    StreamAnswer answer;
    const auto transfer = call.transfer;
    QObject::connect(reply, &QNetworkReply::requestSent, nam.get(), [st] {
        st->requestSent = true;
        st->poke();
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, nam.get(),
                     [st, &call](qint64 sent, qint64) {
                         st->requestSent = true;
                         const qint64 delta = sent - st->sent;
                         st->sent = sent;
                         if (delta > 0 && call.onBytes) call.onBytes(delta);
                         st->poke();
                     });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, nam.get(), [st] { st->poke(); });
    QObject::connect(reply, &QNetworkReply::readyRead, nam.get(), [st] { st->poke(); });
    QObject::connect(reply, &QNetworkReply::finished, nam.get(), [st] {
        st->finished = true;
        st->poke();
    });
    auto connectTimer = time.after(kHostConnectMs, nam.get(), [st, reply] {
        if (st->requestSent || st->finished || replyHasHead(reply)) return;
        st->timedOut = QStringLiteral("connection timed out after 8 s");
        reply->abort();
    });
    std::unique_ptr<AppTimer> headTimer;
    if (call.headLimitMs) {
        headTimer =
            time.after(*call.headLimitMs, nam.get(), [st, reply, limit = *call.headLimitMs] {
                if (st->finished || replyHasHead(reply)) return;
                st->timedOut = QStringLiteral("no answer within ") + QString::number(limit / 1000) +
                               QStringLiteral(" s");
                reply->abort();
            });
    }
    std::unique_ptr<AppTimer> cancelTimer;
    if (transfer) cancelTimer = time.every(kCancelCheckMs, nam.get(), [st] { st->poke(); });
    std::unique_ptr<AppTimer> chunkTimer;
    auto armChunkTimer = [&] {
        if (!call.chunkLimitMs) return;
        chunkTimer = time.after(*call.chunkLimitMs, nam.get(), [st, reply, &call] {
            if (st->finished) return;
            st->timedOut = QStringLiteral("no data within ") +
                           QString::number(*call.chunkLimitMs / 1000) + QStringLiteral(" s");
            reply->abort();
        });
    };

    for (;;) {
        if (transfer && transfer->cancelRequested) {
            reply->abort();
            throw TransferCancelled();
        }
        if (!st->headSeen && replyHasHead(reply)) {
            st->headSeen = true;
            headTimer.reset();
            connectTimer.reset();
            answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QVariant len = reply->header(QNetworkRequest::ContentLengthHeader);
            if (call.onHead) call.onHead(answer.status, len.isValid() ? len.toLongLong() : -1);
            // A refusal is read only as far as its one short line can reach.
            if (answer.status != 200) reply->setReadBufferSize(kHostErrorReadMax);
            armChunkTimer();
        }
        if (st->headSeen && reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->readAll();
            if (answer.status == 200 && call.sink) {
                if (call.sink->write(chunk) != chunk.size()) {
                    st->writeError = call.sink->errorString();
                    reply->abort();
                    throw std::runtime_error(st->writeError.toStdString());
                }
                if (call.onBytes) call.onBytes(chunk.size());
            } else if (answer.body.size() < kMaxErrorBody) {
                answer.body += chunk.left(kMaxErrorBody - answer.body.size());
            }
            if (answer.status != 200 && answer.body.size() >= kHostErrorReadMax) {
                // Nothing more of it is waited for; the connection closes with the call.
                answer.body.truncate(kHostErrorReadMax);
                co_return answer;
            }
            armChunkTimer();
            continue;  // a cancellation is checked after every chunk
        }
        if (st->finished) break;
        co_await *st->wake;
        st->wake = std::make_shared<WakeUp>();
    }
    if (!st->headSeen || (reply->error() != QNetworkReply::NoError && int(reply->error()) < 100)) {
        const QString why = st->timedOut.isEmpty() ? reply->errorString() : st->timedOut;
        throw HostCallError(HostCallError::Kind::transport, why);
    }
    co_return answer;
}

}  // namespace vq::app
