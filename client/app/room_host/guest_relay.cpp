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
    const room_api::ReceivedRequest received{request.method, request.path, request.query, {}};
    if (request.path == QLatin1String(room_api::WatchThread::kPath)) {
        since = room_api::WatchThread::fromRequest(received).since;
    } else if (request.path != QLatin1String(room_api::GetThread::kPath)) {
        co_return std::nullopt;
    }
    auto read = store.offlineThreadJson(id, since);
    auto copy = co_await std::move(read);
    if (!copy) co_return std::nullopt;
    co_return Answer::json(*copy);
}

}  // namespace

bool isRelayedRoute(const QString& path) {
    using namespace room_api;
    static const QSet<QString> set{GetThread::kPath,  WatchThread::kPath, PostMessage::kPath,
                                   ReadReport::kPath, RegenTurn::kPath,   RenameThread::kPath,
                                   StopTurn::kPath,   RoomMeta::kPath,    BotChange::kPath,
                                   AiResponse::kPath, BotReply::kPath};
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

    if (request.method == room_api::GetThread::kMethod &&
        request.path == QLatin1String(room_api::GetThread::kPath) && store.guestHostDown(id)) {
        auto task = serveOffline(store, request, id);
        auto offline = co_await std::move(task);
        if (offline) co_return offline;
    }

    const std::optional<qint64> timeout =
        request.path == QLatin1String(room_api::WatchThread::kPath)
            ? std::optional<qint64>(kRelayWatchMs)
            : std::nullopt;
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
