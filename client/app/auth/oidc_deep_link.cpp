#include "auth/oidc_deep_link.h"

#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QUrlQuery>

#include <sodium.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include <qcoro/qcorosignal.h>

#include "core/app_log.h"
#include "util/app_paths.h"

namespace vq::app {
namespace {

using Json = nlohmann::ordered_json;

// A one-shot result that wait() awaits.
class PendingResult : public QObject {
    Q_OBJECT
  public:
    bool completed() const { return completed_; }
    void succeed(const OidcDoneResult& result) {
        if (completed_) return;
        completed_ = true;
        result_ = result;
        emit done();
    }
    void fail(std::exception_ptr error) {
        if (completed_) return;
        completed_ = true;
        error_ = std::move(error);
        emit done();
    }
    OidcDoneResult take() const {
        if (error_) std::rethrow_exception(error_);
        return result_;
    }

  signals:
    void done();

  private:
    bool completed_ = false;
    OidcDoneResult result_;
    std::exception_ptr error_;
};

struct HandShake {
    QString nonce;
    std::optional<QString> loginHost;
    std::shared_ptr<PendingResult> pending;
    std::function<void(const OidcDoneResult&)> coldHandler;
    std::chrono::milliseconds waitLimit{600'000};
};

HandShake& state() {
    static HandShake s;
    return s;
}

void log(const QString& line) {
    AppLog::log(line);
}

QString pendingPath() {
    return appFilePath(QStringLiteral("oidc_pending.json"));
}

QString newNonce() {
    unsigned char bytes[16];
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    randombytes_buf(bytes, sizeof bytes);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
}

void clearHandShake() {
    auto& s = state();
    s.nonce.clear();
    s.loginHost.reset();
    QFile::remove(pendingPath());
}

std::optional<QString> pendingFileNonce() {
    QFile file(pendingPath());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    const Json j = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("nonce");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

std::optional<qint64> integerParam(const QUrlQuery& query, const char* key) {
    if (!query.hasQueryItem(QLatin1String(key))) return std::nullopt;
    bool ok = false;
    const qint64 v = query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded).toLongLong(&ok);
    return ok ? std::optional<qint64>(v) : std::nullopt;
}

// The address as it may be logged: the nonce is what proves a completion link genuine.
QString redacted(const QUrl& address) {
    QUrl copy = address;
    QUrlQuery query(copy);
    if (query.hasQueryItem(QStringLiteral("app_state"))) {
        query.removeAllQueryItems(QStringLiteral("app_state"));
        query.addQueryItem(QStringLiteral("app_state"), QStringLiteral("REDACTED"));
    }
    copy.setQuery(query);
    return copy.toString(QUrl::FullyEncoded);
}

}  // namespace

QString failureText(const std::exception& error) {
    const QString message = QString::fromStdString(error.what());
    if (dynamic_cast<const OidcDeepLinkError*>(&error) ||
        dynamic_cast<const OidcLoginCancelled*>(&error))
        return message;
    return QStringLiteral("Exception: ") + message;
}

QUrl OidcDeepLink::begin(const QString& loginBase, const QString& provider) {
    auto& s = state();
    s.nonce = newNonce();
    const QString host = QUrl(loginBase).host().toLower();
    s.loginHost = host.isEmpty() ? std::nullopt : std::optional<QString>(host);
    s.pending = std::make_shared<PendingResult>();

    Json pending;
    pending["nonce"] = s.nonce.toStdString();
    pending["provider"] = provider.toStdString();
    pending["at"] = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString();
    if (auto written = writeAppFile(QStringLiteral("oidc_pending.json"),
                                    QByteArray::fromStdString(pending.dump()));
        !written)
        log(QStringLiteral("oidc deeplink: pending 기록 실패 — ") + written.error());

    QString base = loginBase;
    while (base.endsWith(u'/')) base.chop(1);
    const QUrl address(base + QStringLiteral("/v1/auth/oidc/start/") + provider +
                       QStringLiteral("?app=1&app_state=") + s.nonce);
    log(QStringLiteral("oidc deeplink: begin provider=") + provider + QStringLiteral(" url=") +
        redacted(address));
    return address;
}

QCoro::Task<OidcDoneResult> OidcDeepLink::wait() {
    std::shared_ptr<PendingResult> pending = state().pending;
    if (!pending) throw OidcDeepLinkError(QStringLiteral("로그인이 시작되지 않았습니다"));
    if (!pending->completed()) {
        const auto fired = co_await qCoro(pending.get(), &PendingResult::done, state().waitLimit);
        if (!fired) {
            clearHandShake();
            throw OidcDeepLinkError(QStringLiteral("로그인 대기 시간이 지났습니다"));
        }
    }
    co_return pending->take();
}

void OidcDeepLink::complete(const QUrl& link) {
    auto& s = state();
    const QUrlQuery query(link);
    const QString got = query.queryItemValue(QStringLiteral("app_state"), QUrl::FullyDecoded);
    const std::optional<QString> expected =
        s.nonce.isEmpty() ? pendingFileNonce() : std::optional<QString>(s.nonce);
    if (!expected || expected->isEmpty() || got != *expected) {
        log(QStringLiteral("oidc deeplink: app_state 불일치 — 무시(위조?)"));
        return;
    }
    clearHandShake();
    const std::shared_ptr<PendingResult> pending = s.pending;
    const bool waiting = pending && !pending->completed();

    const QString error = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
    if (!error.isEmpty()) {
        log(QStringLiteral("oidc deeplink: coordinator error=") + error);
        if (waiting) pending->fail(std::make_exception_ptr(OidcDeepLinkError(errorText(error))));
        return;
    }
    const auto account = integerParam(query, "account_id");
    const auto user = integerParam(query, "user_id");
    if (!account || !user) {
        if (waiting)
            pending->fail(std::make_exception_ptr(
                OidcDeepLinkError(QStringLiteral("로그인 응답이 올바르지 않습니다"))));
        return;
    }
    OidcDoneResult result;
    result.accountId = *account;
    result.userId = *user;
    result.email = query.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded);
    result.code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    log(QStringLiteral("oidc deeplink: done account=%1 user=%2").arg(*account).arg(*user));
    if (waiting) {
        pending->succeed(result);
    } else if (s.coldHandler) {
        log(QStringLiteral("oidc deeplink: cold start — 로그인을 이어서 마친다"));
        s.coldHandler(result);
    } else {
        log(QStringLiteral("oidc deeplink: cold 결과를 받을 곳이 없다 — 버림"));
    }
}

bool OidcDeepLink::matches(const QUrl& link) {
    const QString scheme = link.scheme().toLower();
    const QString path = link.path();
    if (scheme == u"corvane")
        return link.host() == u"oauth" &&
               (path == u"/done" || path == u"done" || path.endsWith(u"/done"));
    if (scheme == u"https" && path == u"/oauth/done") {
        const QString host = link.host().toLower();
        if (state().loginHost) return host == *state().loginHost;
        for (const char* domain : kSignInDomains)
            if (host == QStringLiteral("login.") + QLatin1String(domain)) return true;
    }
    return false;
}

void OidcDeepLink::cancel() {
    const std::shared_ptr<PendingResult> taken = std::exchange(state().pending, nullptr);
    clearHandShake();
    if (taken && !taken->completed()) taken->fail(std::make_exception_ptr(OidcLoginCancelled()));
    log(QStringLiteral("oidc deeplink: 사용자가 로그인을 취소했다"));
}

void OidcDeepLink::setColdHandler(std::function<void(const OidcDoneResult&)> handler) {
    state().coldHandler = std::move(handler);
}

void OidcDeepLink::setWaitLimit(std::chrono::milliseconds limit) {
    state().waitLimit = limit;
}

QString OidcDeepLink::currentNonce() {
    return state().nonce;
}

void OidcDeepLink::resetForTest() {
    auto& s = state();
    s.nonce.clear();
    s.loginHost.reset();
    s.pending.reset();
}

QString OidcDeepLink::errorText(const QString& code) {
    if (code == u"email_unverified")
        return QStringLiteral(
            "이메일이 확인되지 않은 계정입니다. 제공자에서 이메일을 인증한 뒤 다시 시도하세요.");
    if (code == u"upstream_error")
        return QStringLiteral("로그인 서버에 연결하지 못했습니다. 잠시 후 다시 시도하세요.");
    return QStringLiteral("소셜 로그인 실패 (") + code + u')';
}

}  // namespace vq::app

#include "oidc_deep_link.moc"
