#include "chat/host_calls.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <memory>

#include "chat/wake_up.h"
#include "util/app_time.h"

namespace vq::app {

QString hostAuthority9820(const QString& host) {
    const qsizetype colons = host.count(u':');
    if (colons >= 2) return u'[' + host + QStringLiteral("]:") + QString::number(kRoomHostPort);
    if (colons == 1) return host;
    return host + u':' + QString::number(kRoomHostPort);
}

// Outside the anonymous namespace: it lives in a coroutine frame of external linkage.
namespace detail {

// What the reply's signals and the two timers have said so far.
struct CallState {
    bool requestSent = false;
    bool finished = false;
    QString timedOut;
    std::shared_ptr<WakeUp> wake = std::make_shared<WakeUp>();
    void poke() { wake->fire(); }
};

}  // namespace detail

namespace {

bool hasHead(QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

}  // namespace

QCoro::Task<HostHttpAnswer> hostHttpExchange(AppTime& time, QByteArray method, QString url,
                                             std::optional<QByteArray> jsonBody, qint64 headLimitMs,
                                             std::function<void(int status)> onHead) {
    // One client per call: calls share no connection, and everything this call opened
    // is gone when it returns.
    auto nam = std::make_unique<QNetworkAccessManager>();
    nam->setProxy(QNetworkProxy::NoProxy);
    nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest req{QUrl(url)};
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (jsonBody) req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply* reply = jsonBody ? nam->sendCustomRequest(req, method, *jsonBody)
                                    : nam->sendCustomRequest(req, method);

    auto st = std::make_shared<detail::CallState>();
    QObject::connect(reply, &QNetworkReply::requestSent, nam.get(), [st] {
        st->requestSent = true;
        st->poke();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, nam.get(), [st] { st->poke(); });
    QObject::connect(reply, &QNetworkReply::finished, nam.get(), [st] {
        st->finished = true;
        st->poke();
    });
    auto connectTimer = time.after(kHostConnectMs, nam.get(), [st, reply] {
        if (st->requestSent || st->finished) return;
        st->timedOut = QStringLiteral("connection timed out after 8 s");
        reply->abort();
    });
    auto headTimer = time.after(headLimitMs, nam.get(), [st, reply, headLimitMs] {
        if (st->finished || hasHead(reply)) return;
        st->timedOut = QStringLiteral("no answer within ") + QString::number(headLimitMs / 1000) +
                       QStringLiteral(" s");
        reply->abort();
    });

    while (!st->finished && !hasHead(reply)) {
        co_await *st->wake;
        st->wake = std::make_shared<WakeUp>();
    }
    if (!hasHead(reply)) {
        const QString why = st->timedOut.isEmpty() ? reply->errorString() : st->timedOut;
        throw HostCallError(HostCallError::Kind::transport, why);
    }
    connectTimer.reset();
    headTimer.reset();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (onHead) onHead(status);

    while (!st->finished) {
        co_await *st->wake;
        st->wake = std::make_shared<WakeUp>();
    }
    const auto err = reply->error();
    // Errors below 100 are the connection's own (reset, closed early); above, they only
    // name the HTTP status, whose body is the answer.
    if (err != QNetworkReply::NoError && int(err) < 100)
        throw HostCallError(HostCallError::Kind::transport, reply->errorString());
    co_return HostHttpAnswer{status, reply->readAll()};
}

}  // namespace vq::app
