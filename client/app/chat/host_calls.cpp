#include "chat/host_calls.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <memory>

#include "chat/chat_records.h"
#include "chat/members/bot_heal.h"
#include "chat/wake_up.h"
#include "util/app_time.h"
#include "util/outside_text.h"
#include "vq/common/strict_json.h"

namespace vq::app {

Json readHostAnswer(const QByteArray& body) {
    auto parsed = vq::json::parse_strict(std::string_view(body.constData(), size_t(body.size())));
    // The reader's word quotes what it read last, which may be much of the answer.
    if (!parsed)
        throw HostCallError(HostCallError::Kind::decode,
                            peerLine(QString::fromStdString(parsed.error().text)));
    if (!parsed->is_object())
        throw HostCallError(HostCallError::Kind::decode,
                            QStringLiteral("answer is not a JSON object"));
    return std::move(*parsed);
}

QString hostAuthority9820(const QString& host) {
    const qsizetype colons = host.count(u':');
    if (colons >= 2) return u'[' + host + QStringLiteral("]:") + QString::number(kRoomHostPort);
    if (colons == 1) return host;
    return host + u':' + QString::number(kRoomHostPort);
}

namespace {

// As much of a body as a call reads of an error answer.
QString readPart(const QString& body) {
    if (body.size() * 3 <= kHostErrorReadMax) return body;
    return QString::fromUtf8(body.toUtf8().left(kHostErrorReadMax));
}

// The start of the string value of a JSON object's "error", for an answer cut short
// before the object ended; empty when there is none.
QString errorOfCutObject(const QByteArray& body) {
    const QByteArray trimmed = body.trimmed();
    if (!trimmed.startsWith('{')) return {};
    static const QRegularExpression start(QStringLiteral(R"(^\{\s*"error"\s*:\s*")"));
    const QString text = QString::fromUtf8(trimmed);
    const QRegularExpressionMatch m = start.match(text);
    if (!m.hasMatch()) return {};
    QString out;
    for (qsizetype i = m.capturedEnd(); i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'"') break;
        if (c != u'\\') {
            out.append(c);
            continue;
        }
        if (++i >= text.size()) break;
        switch (text[i].unicode()) {
            case u'n':
            case u'r':
            case u't':
            case u'b':
            case u'f':
                out.append(u' ');
                break;
            case u'u': {
                if (i + 4 >= text.size()) return out;
                bool ok = false;
                const uint code = text.mid(i + 1, 4).toUInt(&ok, 16);
                if (!ok) return out;
                out.append(QChar(char16_t(code)));
                i += 4;
                break;
            }
            default:
                out.append(text[i]);
        }
    }
    return out;
}

}  // namespace

QString hostSaid(const QByteArray& body) {
    const std::string_view bytes(body.constData(), size_t(body.size()));
    if (const auto parsed = vq::json::parse_strict(bytes); parsed) {
        if (parsed->is_object())
            if (const auto it = parsed->find("error"); it != parsed->end() && it->is_string())
                if (const QString error = peerLine(QString::fromStdString(it->get<std::string>()));
                    !error.isEmpty())
                    return error;
    } else if (const QString error = peerLine(errorOfCutObject(body)); !error.isEmpty()) {
        return error;
    }
    return peerLine(QString::fromUtf8(body));
}

QString hostAnswerText(int status, const QString& body) {
    return QStringLiteral("AI 호스트 오류 ") + QString::number(status) + QStringLiteral(": ") +
           hostSaid(readPart(body).toUtf8());
}

namespace {

inline constexpr Texts kHostError{"AI 호스트 오류 %1: ", "AI host error %1: ",
                                  "AI ホストのエラー %1: ", "AI 主机错误 %1：", "AI 主機錯誤 %1："};
inline constexpr Texts kRelayLead{
    kRelayFailed, "Could not pass it on to the room's host: ",
    "ルームのホストに転送できませんでした: ", "无法转交给房间的主机：", "無法轉交給房間的主機："};

std::optional<PostRefusal> readAnswerText(const QString& text);

// A host's answer of `status` that said `said`, in `lang`.
QString answerIn(AppLang lang, int status, QString said) {
    static const QString relay = QString::fromUtf8(kRelayFailed);
    if (status == 502 && said.startsWith(relay)) {
        QString inner = said.mid(relay.size());
        if (const auto answered = readAnswerText(inner))
            inner = answerIn(lang, answered->status, answered->said);
        said = textIn(lang, kRelayLead) + inner;
    }
    return textIn(lang, kHostError).arg(status) + said;
}

}  // namespace

QString hostErrorText(const std::exception& e, AppLang lang) {
    if (const auto* answered = dynamic_cast<const RemoteHttpException*>(&e))
        return answerIn(lang, answered->status(), hostSaid(answered->body().toUtf8()));
    if (const auto* call = dynamic_cast<const HostCallError*>(&e);
        call && call->kind() == HostCallError::Kind::noAddress)
        return textIn(lang, kNoHostAddress);
    return QString::fromUtf8(e.what());
}

RemoteHttpException::RemoteHttpException(int status, const QString& body)
    : HostCallError(Kind::http, hostAnswerText(status, body)),
      status_(status),
      body_(readPart(body)) {}

namespace {

// The status and line of "AI 호스트 오류 <status>: <line>", as hostAnswerText writes it.
std::optional<PostRefusal> readAnswerText(const QString& text) {
    static const QString prefix = QStringLiteral("AI 호스트 오류 ");
    if (!text.startsWith(prefix)) return std::nullopt;
    const qsizetype at = prefix.size();
    bool ok = false;
    const int status = text.mid(at, 3).toInt(&ok);
    if (!ok || status < 100 || text.mid(at + 3, 2) != QStringLiteral(": ")) return std::nullopt;
    return PostRefusal{status, peerLine(text.mid(at + 5, kHostErrorReadMax))};
}

// A relay's 502 stands for what the room's own host answered it, when that host answered.
PostRefusal throughRelay(PostRefusal said) {
    static const QString relay = QString::fromUtf8(kRelayFailed);
    if (said.status != 502 || !said.said.startsWith(relay)) return said;
    const QString inner = said.said.mid(relay.size());
    if (auto answered = readAnswerText(inner)) return *answered;
    return PostRefusal{502, inner};
}

}  // namespace

PostRefusal postRefusalOf(const HostCallError& e) {
    if (const auto* answered = dynamic_cast<const RemoteHttpException*>(&e))
        return throughRelay({answered->status(), hostSaid(answered->body().toUtf8())});
    const QString why = peerLine(QString::fromUtf8(e.what()));
    // A body that did not read came with a 200.
    if (e.kind() == HostCallError::Kind::decode) return {200, why};
    return {0, why};
}

PostRefusal postRefusalOfText(const QString& reason) {
    if (auto answered = readAnswerText(reason.left(kHostErrorReadMax)))
        return throughRelay(*answered);
    return {0, peerLine(reason)};
}

QString postRefusalLine(const PostRefusal& refusal) {
    return (refusal.status == 0 ? QStringLiteral("no answer") : QString::number(refusal.status)) +
           QStringLiteral(": ") + refusal.said;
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
    QObject::connect(reply, &QNetworkReply::readyRead, nam.get(), [st] { st->poke(); });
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

    // A refusal is read only as far as its one short line can reach: a host that sends
    // more is not waited for, and none of the rest is held here.
    const bool refusal = status != 200;
    if (refusal) reply->setReadBufferSize(kHostErrorReadMax);
    HostHttpAnswer answer{status, {}};
    bool cut = false;
    for (;;) {
        if (st->reply && !st->ended()) {
            answer.body +=
                refusal ? reply->read(kHostErrorReadMax - answer.body.size()) : reply->readAll();
            if (refusal && answer.body.size() >= kHostErrorReadMax) {
                cut = true;
                break;
            }
        }
        if (st->finished) break;
        co_await *st->wake;
        st->wake = std::make_shared<WakeUp>();
    }
    // Past its owner's end nothing may run on: the caller stays suspended for good.
    if (ab && ab->gone) co_await *std::make_shared<WakeUp>();
    if (cut) {
        st->giveUp(QStringLiteral("read no further"));
        co_return answer;
    }
    if (!st->reply) throw HostCallError(HostCallError::Kind::transport, st->timedOut);
    const auto err = reply->error();
    // Errors below 100 are the connection's own (reset, closed early); above, they only
    // name the HTTP status, whose body is the answer.
    if (err != QNetworkReply::NoError && int(err) < 100)
        throw HostCallError(HostCallError::Kind::transport, reply->errorString());
    if (refusal)
        answer.body += reply->read(kHostErrorReadMax - answer.body.size());
    else
        answer.body += reply->readAll();
    co_return answer;
}

}  // namespace vq::app
