#include "chat/host_calls.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <map>
#include <memory>

#include "chat/wake_up.h"
#include "util/app_time.h"
#include "vq/common/strict_json.h"

namespace vq::app {

QString hostAuthority9820(const QString& host) {
    const qsizetype colons = host.count(u':');
    if (colons >= 2) return u'[' + host + QStringLiteral("]:") + QString::number(kRoomHostPort);
    if (colons == 1) return host;
    return host + u':' + QString::number(kRoomHostPort);
}

QString hostAnswerText(int status, const QString& body) {
    QString said = body;
    const std::string bytes = body.toStdString();
    if (const auto parsed = vq::json::parse_strict(bytes); parsed && parsed->is_object())
        if (const auto it = parsed->find("error"); it != parsed->end() && it->is_string())
            if (const QString error = QString::fromStdString(it->get<std::string>()).trimmed();
                !error.isEmpty())
                said = error;
    return QStringLiteral("AI 호스트 오류 ") + QString::number(status) + QStringLiteral(": ") +
           said;
}

// Outside the anonymous namespace: it lives in a coroutine frame of external linkage.
namespace detail {

// What the reply's signals and the two timers have said so far.
struct CallState {
    QPointer<QNetworkReply> reply;
    bool requestSent = false;
    // The reply failed; its finished signal follows as a separate event.
    bool failed = false;
    bool finished = false;
    QString timedOut;
    std::shared_ptr<WakeUp> wake = std::make_shared<WakeUp>();
    void poke() { wake->fire(); }
    bool ended() const { return failed || finished; }
    bool hasHead() const {
        return reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    }
    // Gives the call up: the reply is deleted at once rather than aborted. An aborted
    // reply stays to receive the error its HTTP thread then posts for the cancelled
    // request, a second error that Qt reports as "Internal problem, this method must
    // only be called once"; a deleted one takes nothing more. A reply that failed or
    // finished is left alone: its outcome is already on its way.
    void giveUp(const QString& why) {
        if (ended() || !reply) return;
        timedOut = why;
        finished = true;
        delete reply.data();
        poke();
    }
};

}  // namespace detail

CallAbort::CallAbort() : state_(std::make_shared<State>()) {}

CallAbort::~CallAbort() {
    state_->gone = true;
}

void CallAbort::abortAll() {
    state_->aborted = true;
    // A hook may end its call, whose entry then leaves the map: run a copy.
    const auto hooks = state_->hooks;
    for (const auto& [id, hook] : hooks) hook();
}

QCoro::Task<HostHttpAnswer> hostHttpExchange(AppTime& time, QByteArray method, QString url,
                                             std::optional<QByteArray> jsonBody, qint64 headLimitMs,
                                             std::function<void(int status)> onHead,
                                             const CallAbort* abort, qint64 connectLimitMs) {
    if (abort && abort->aborted())
        throw HostCallError(HostCallError::Kind::transport, QStringLiteral("stopped"));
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
    st->reply = reply;
    QObject::connect(reply, &QNetworkReply::requestSent, nam.get(), [st] {
        st->requestSent = true;
        st->poke();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, nam.get(), [st] { st->poke(); });
    QObject::connect(reply, &QNetworkReply::errorOccurred, nam.get(), [st] { st->failed = true; });
    QObject::connect(reply, &QNetworkReply::finished, nam.get(), [st] {
        st->finished = true;
        st->poke();
    });
    auto connectTimer = time.after(connectLimitMs, nam.get(), [st, connectLimitMs] {
        if (st->requestSent) return;
        st->giveUp(QStringLiteral("connection timed out after ") +
                   QString::number(connectLimitMs / 1000) + QStringLiteral(" s"));
    });
    auto headTimer = time.after(headLimitMs, nam.get(), [st, headLimitMs] {
        if (st->hasHead()) return;
        st->giveUp(QStringLiteral("no answer within ") + QString::number(headLimitMs / 1000) +
                   QStringLiteral(" s"));
    });

    // Registered for this call's life; removed however the call ends.
    const std::shared_ptr<CallAbort::State> ab = abort ? abort->state() : nullptr;
    std::shared_ptr<void> registered;
    if (ab) {
        const quint64 id = ab->next++;
        ab->hooks.emplace(id, [st] { st->giveUp(QStringLiteral("stopped")); });
        registered = std::shared_ptr<void>(nullptr, [ab, id](void*) { ab->hooks.erase(id); });
    }
    while (!st->finished && !st->hasHead()) {
        co_await *st->wake;
        st->wake = std::make_shared<WakeUp>();
    }
    // Past its owner's end nothing may run on: the caller stays suspended for good.
    if (ab && ab->gone) co_await *std::make_shared<WakeUp>();
    if (!st->hasHead()) {
        const QString why =
            st->timedOut.isEmpty() && st->reply ? st->reply->errorString() : st->timedOut;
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
    // Past its owner's end nothing may run on: the caller stays suspended for good.
    if (ab && ab->gone) co_await *std::make_shared<WakeUp>();
    if (!st->reply) throw HostCallError(HostCallError::Kind::transport, st->timedOut);
    const auto err = reply->error();
    // Errors below 100 are the connection's own (reset, closed early); above, they only
    // name the HTTP status, whose body is the answer.
    if (err != QNetworkReply::NoError && int(err) < 100)
        throw HostCallError(HostCallError::Kind::transport, reply->errorString());
    co_return HostHttpAnswer{status, reply->readAll()};
}

}  // namespace vq::app
