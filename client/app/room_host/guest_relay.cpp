#include "room_host/guest_relay.h"

#include <QSet>
#include <QUrl>
#include <QUrlQuery>

#include <stdexcept>

#include "chat/chat_service.h"
#include "chat/host_calls.h"
#include "vq/common/strict_json.h"

namespace vq::app {

namespace {

Answer relayFailed(const QString& error) {
    return Answer::json(Json{{"error", (QString::fromUtf8(kRelayFailed) + error).toStdString()}},
                        502);
}

// The body passed on: blank is an empty object, anything else must be a JSON object
// (the request fails as any route's unreadable body does).
Json relayBody(const QByteArray& bytes) {
    const QByteArray trimmed = bytes.trimmed();
    if (trimmed.isEmpty()) return Json::object();
    auto parsed =
        vq::json::parse_strict(std::string_view(trimmed.constData(), size_t(trimmed.size())));
    if (!parsed) throw std::runtime_error("request body is not JSON: " + parsed.error().text);
    if (!parsed->is_object()) throw std::runtime_error("request body is not a JSON object");
    return std::move(*parsed);
}

// The copy kept here, for the questions it can answer: reading the room and watching it.
QCoro::Task<std::optional<Answer>> serveOffline(ChatService& store, const RoomRequest& request,
                                                QString id) {
    if (request.method != "GET") co_return std::nullopt;
    qint64 since = -1;
    if (request.path == u"/watch") {
        bool ok = false;
        since = request.queryItem(QStringLiteral("since")).value_or(QString()).toLongLong(&ok);
        if (!ok) since = 0;
    } else if (request.path != u"/thread") {
        co_return std::nullopt;
    }
    auto read = store.offlineThreadJson(id, since);
    auto copy = co_await std::move(read);
    if (!copy) co_return std::nullopt;
    co_return Answer::json(*copy);
}

}  // namespace

bool isRelayedRoute(const QString& path) {
    static const QSet<QString> set{"/thread", "/watch",      "/message", "/read",
                                   "/regen",  "/rename",     "/stop",    "/roommeta",
                                   "/bot",    "/airesponse", "/botreply"};
    return set.contains(path);
}

QByteArray relayedQuery(const RoomRequest& request) {
    QByteArray out;
    const QUrlQuery q(QString::fromUtf8(request.query));
    for (const auto& [k, v] : q.queryItems(QUrl::FullyDecoded)) {
        if (k == u"relay") continue;
        out += QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v) + '&';
    }
    return out + "relay=1";
}

QCoro::Task<std::optional<Answer>> relayGuestRoomRequest(ChatService& store,
                                                         const RoomRequest& request, QString id,
                                                         bool ownCaller) {
    // A room bound to this very device lives in one of its own stores: nothing to pass on.
    if (!store.isGuestRoom(id) || store.isSelfBoundGuestRoom(id) || !isRelayedRoute(request.path))
        co_return std::nullopt;
    if (request.queryItem(QStringLiteral("relay")) == u"1")
        co_return Answer::json(Json{{"error", kRelayLoop}}, 409);
    // The host takes a relayed request as this device's own.
    if (!ownCaller)
        co_return Answer::text(
            403, QStringLiteral("cross-account borrow is limited to the AI engine (/compute)"));

    std::optional<Json> body;
    if (request.method == "POST") {
        QByteArray bytes;
        if (request.readBody) {
            const BodyRead read = co_await request.readBody();
            if (read.tooLarge)
                co_return Answer::text(413, QStringLiteral("request body too large"));
            if (read.gone) co_return Answer::notFound();
            bytes = read.bytes;
        }
        body = relayBody(bytes);
    }
    const QString target = request.path + u'?' + QString::fromLatin1(relayedQuery(request));

    if (request.method == "GET" && request.path == u"/thread" && store.guestHostDown(id)) {
        auto task = serveOffline(store, request, id);
        auto offline = co_await std::move(task);
        if (offline) co_return offline;
    }

    const std::optional<qint64> timeout =
        request.path == u"/watch" ? std::optional<qint64>(kRelayWatchMs) : std::nullopt;
    QString error;
    bool hostAnswered = false;
    try {
        auto call = store.relayGuestRoomCall(id, QString::fromLatin1(request.method), target,
                                             std::move(body), timeout);
        const Json answer = co_await std::move(call);
        co_return Answer::json(answer);
    } catch (const RemoteHttpException& e) {
        error = QString::fromUtf8(e.what());
        hostAnswered = true;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (!hostAnswered) {
        auto task = serveOffline(store, request, id);
        auto offline = co_await std::move(task);
        if (offline) co_return offline;
    }
    co_return relayFailed(error);
}

}  // namespace vq::app
