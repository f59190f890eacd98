// The AI proxy: a caller that may borrow this host's engine reaches the provider's
// messages API with the host user's own login, without holding any credential: POST to
// the paths a turn needs, with the request headers that API reads. The caller's own
// credentials never go on; the token is read per request and never logged or kept.
#include <QDir>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>
#include <algorithm>

#include "chat/wake_up.h"
#include "room_host/ai_routes.h"
#include "util/json_fields.h"
#include "vq/common/strict_json.h"

namespace vq::app {

namespace {

Answer proxyError(int status, const QString& message) {
    Json j;
    j["error"] = Json{{"type", "proxy_error"}, {"message", message.toStdString()}};
    return Answer::json(j, status);
}

bool dropAnswerHeader(const QByteArray& name) {
    const QByteArray n = name.toLower();
    return n == "transfer-encoding" || n == "connection" || n == "content-length";
}

// The provider's certificates are checked against the system's authorities, and for
// tests against CORVANE_AI_PROVIDER_CA as well.
QSslConfiguration providerTls() {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    const QString extra = qEnvironmentVariable("CORVANE_AI_PROVIDER_CA");
    if (!extra.isEmpty()) {
        QList<QSslCertificate> cas = tls.caCertificates();
        cas += QSslCertificate::fromPath(extra, QSsl::Pem);
        tls.setCaCertificates(cas);
    }
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return tls;
}

}  // namespace

namespace detail {

// Moves the provider's answer to the caller as it comes, reading on only while the
// caller keeps up; done fires when the exchange is over either way.
class ProxyPump : public QObject {
  public:
    ProxyPump(QNetworkReply* reply, std::shared_ptr<ResponseStream> stream)
        : done(std::make_shared<WakeUp>()), reply_(reply), stream_(std::move(stream)) {
        reply_->setReadBufferSize(kWindow);
        connect(reply_, &QNetworkReply::metaDataChanged, this, [this] { head(); });
        connect(reply_, &QNetworkReply::readyRead, this, [this] { pump(); });
        connect(reply_, &QNetworkReply::finished, this, [this] { finish(); });
        connect(stream_.get(), &ResponseStream::writable, this, [this] { pump(); });
        // The caller left: the exchange with the provider ends with its client.
        connect(stream_.get(), &ResponseStream::closed, this, [this] { done->fire(); });
    }
    bool started() const { return started_; }
    std::shared_ptr<WakeUp> done;
    QString error;

  private:
    static constexpr qint64 kWindow = 1 << 20;

    void head() {
        if (started_) return;
        const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) return;
        started_ = true;
        HeaderList headers;
        for (const auto& [name, value] : reply_->rawHeaderPairs())
            if (!dropAnswerHeader(name)) headers.append({name, value});
        stream_->begin(status.toInt(), headers);
    }
    void pump() {
        head();
        if (!started_) return;
        while (reply_->bytesAvailable() > 0 && stream_->pending() < kWindow) {
            if (!stream_->write(reply_->read(64 * 1024))) break;
        }
        if (finished_ && reply_->bytesAvailable() == 0) done->fire();
    }
    void finish() {
        finished_ = true;
        head();
        if (!started_) {
            error = reply_->errorString();
            done->fire();
            return;
        }
        pump();
    }

    QNetworkReply* reply_;
    std::shared_ptr<ResponseStream> stream_;
    bool started_ = false, finished_ = false;
};

}  // namespace detail

QString aiProviderBaseUrl() {
    const QString set = qEnvironmentVariable("CORVANE_AI_PROVIDER_URL");
    return set.isEmpty() ? QStringLiteral("https://api.anthropic.com") : set;
}

std::optional<QString> anthropicTokenFromJson(const QByteArray& text) {
    auto parsed = vq::json::parse_strict(std::string_view(text.constData(), size_t(text.size())));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto oauth = parsed->find("claudeAiOauth");
    if (oauth == parsed->end() || !oauth->is_object()) return std::nullopt;
    const auto token = oauth->find("accessToken");
    if (token == oauth->end() || !token->is_string()) return std::nullopt;
    const QString t = json::toQString(*token);
    if (t.isEmpty()) return std::nullopt;
    return t;
}

std::optional<QString> hostAnthropicToken() {
    QString home = qEnvironmentVariable("USERPROFILE");
    if (home.isEmpty()) home = qEnvironmentVariable("HOME");
    QFile f(home + QStringLiteral("/.claude/.credentials.json"));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return anthropicTokenFromJson(f.read(1 << 20));
}

bool proxyPathAllowed(const QString& path) {
    // What a turn of the engine asks the provider, nothing of the account beyond it (the
    // batch API would list, read and delete the user's other work).
    return path == u"/v1/messages" || path == u"/v1/messages/count_tokens";
}

bool proxyHeaderPasses(const QByteArray& name) {
    static const QList<QByteArray> names{
        "content-type",   "accept",     "accept-encoding", "anthropic-version",
        "anthropic-beta", "user-agent", "x-app",           "x-claude-code-session-id"};
    const QByteArray n = name.toLower();
    return names.contains(n) || n.startsWith("x-stainless-");
}

QCoro::Task<Answer> proxyAnthropic(const RoomRequest& req) {
    // The path is the request's own, decoded: only the messages API and what lies below
    // it, so that the user's login reaches no other endpoint.
    if (!proxyPathAllowed(req.path))
        co_return proxyError(400, QStringLiteral("path not allowed: only /v1/messages"));
    if (req.method != "POST") {
        if (req.drainBody) req.drainBody();
        co_return proxyError(405, QStringLiteral("method not allowed: only POST"));
    }
    const std::optional<QString> token = hostAnthropicToken();
    if (!token) co_return proxyError(503, QStringLiteral("host has no Claude subscription"));
    if (!req.stream || !req.readBodyUpTo) co_return Answer::notFound();

    const BodyRead body = co_await req.readBodyUpTo(kProxyBodyCap);
    if (body.tooLarge) co_return proxyError(413, QStringLiteral("request body too large"));
    if (body.gone) co_return Answer::alreadySent();

    QUrl url(aiProviderBaseUrl());
    url.setPath(url.path().chopped(url.path().endsWith(u'/') ? 1 : 0) + req.path);
    if (!req.query.isEmpty()) url.setQuery(QString::fromUtf8(req.query), QUrl::TolerantMode);
    QNetworkRequest out(url);
    // The caller's headers that the messages API reads, repeated ones joined; none that
    // carries credentials, cookies or where the request came from.
    QList<QPair<QByteArray, QByteArray>> kept;
    for (const auto& [name, value] : req.headers) {
        if (!proxyHeaderPasses(name)) continue;
        auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& h) {
            return h.first.compare(name, Qt::CaseInsensitive) == 0;
        });
        if (same == kept.end())
            kept.append({name, value});
        else
            same->second += ", " + value;
    }
    for (const auto& [name, value] : kept) out.setRawHeader(name, value);
    if (!out.hasRawHeader("content-type")) out.setRawHeader("content-type", "application/json");
    out.setRawHeader("authorization", "Bearer " + token->toUtf8());
    out.setSslConfiguration(providerTls());
    out.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    out.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    out.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);

    // One client per request, closed with it.
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    QNetworkReply* reply = nam.post(out, body.bytes);
    detail::ProxyPump pump(reply, req.stream);
    co_await *pump.done;
    // The client and its connection to the provider close with this request.
    if (!pump.started()) co_return proxyError(502, pump.error);
    req.stream->end();
    co_return Answer::alreadySent();
}

}  // namespace vq::app
