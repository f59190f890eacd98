#include "chat/room_api/wire.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <cmath>

#include "util/json_fields.h"
#include "vq/common/strict_json.h"

namespace vq::app {

// Ids name files on a host: the shape keeps them one plain name.
bool isValidThreadId(const QString& id) {
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$"));
    if (id == u"." || id == u"..") return false;
    return shape.match(id).hasMatch();
}

}  // namespace vq::app

namespace vq::app::room_api {

QString HostRequest::target() const {
    QString out = path;
    QChar sep = u'?';
    for (const auto& [key, value] : query) {
        out += sep + QString::fromLatin1(QUrl::toPercentEncoding(key)) + u'=' +
               QString::fromLatin1(QUrl::toPercentEncoding(value));
        sep = u'&';
    }
    return out;
}

QJsonObject HostRequest::bodyObject() const {
    if (!body) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(body->dump())).object();
}

std::optional<QString> ReceivedRequest::queryItem(const QString& key) const {
    const QUrlQuery q(QString::fromUtf8(query));
    for (const auto& [k, v] : q.queryItems(QUrl::FullyDecoded))
        if (k == key) return v;
    return std::nullopt;
}

ReceivedRequest ReceivedRequest::of(const HostRequest& request) {
    ReceivedRequest r;
    r.method = request.method;
    r.path = request.path;
    const QString target = request.target();
    if (const qsizetype q = target.indexOf(u'?'); q >= 0) r.query = target.mid(q + 1).toUtf8();
    if (request.body)
        r.body = QByteArray::fromStdString(
            request.body->dump(-1, ' ', false, Json::error_handler_t::replace));
    return r;
}

Json requestObject(const QByteArray& body, bool tolerant) {
    if (tolerant && body.trimmed().isEmpty()) return Json::object();
    auto parsed = vq::json::parse_strict(std::string_view(body.constData(), size_t(body.size())));
    if (!parsed) throw UnreadableBody("request body is not JSON: " + parsed.error().text);
    if (!parsed->is_object())
        throw UnreadableBody(std::string("request body is not a JSON object"));
    // A number no double holds is no number the routes can use.
    bool finite = true;
    const auto walk = [&finite](const auto& self, const Json& v) -> void {
        if (v.is_number_float() && !std::isfinite(v.get<double>())) finite = false;
        if (v.is_structured())
            for (const Json& e : v) self(self, e);
    };
    walk(walk, *parsed);
    if (!finite) throw UnreadableBody(std::string("request body holds a number out of range"));
    return std::move(*parsed);
}

namespace detail {

void expectRoute(const ReceivedRequest& r, const char* method, const char* path) {
    if (r.method != method || r.path != QLatin1String(path))
        throw RequestError(
            404, QStringLiteral("no route ") + QString::fromLatin1(r.method) + u' ' + r.path);
}

QString neededId(const ReceivedRequest& r) {
    const std::optional<QString> id = r.queryItem(QStringLiteral("id"));
    // Ids name files on the host: one that could not is no thread of it.
    if (!id || !isValidThreadId(*id)) throw RequestError(404, QStringLiteral("no such thread"));
    return *id;
}

std::optional<QString> optionalId(const ReceivedRequest& r) {
    const std::optional<QString> id = r.queryItem(QStringLiteral("id"));
    if (id && !isValidThreadId(*id)) throw RequestError(404, QStringLiteral("no such thread"));
    return id;
}

std::optional<QString> textOrNone(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return json::toQString(*it);
}

HostRequest make(const char* method, const char* path, QList<QPair<QString, QString>> query,
                 std::optional<Json> body) {
    return HostRequest{QByteArray(method), QString::fromLatin1(path), std::move(query),
                       std::move(body)};
}

const Json& replyObject(const Json& j) {
    if (!j.is_object()) throw ReplyError("the host's answer is not a JSON object");
    return j;
}

namespace {

const Json& member(const Json& j, const char* key, bool (Json::*is)() const noexcept,
                   const char* type) {
    auto it = replyObject(j).find(key);
    if (it == j.end() || !((*it).*is)())
        throw ReplyError(std::string("the host's answer has no ") + type + " \"" + key + '"');
    return *it;
}

}  // namespace

QString neededText(const Json& j, const char* key) {
    return json::toQString(member(j, key, &Json::is_string, "text"));
}

std::optional<QString> optionalText(const Json& j, const char* key) {
    if (!replyObject(j).contains(key)) return std::nullopt;
    return neededText(j, key);
}

const Json& neededArray(const Json& j, const char* key) {
    return member(j, key, &Json::is_array, "list");
}

QList<QPair<QString, QString>> idQuery(const QString& id) {
    return {{QStringLiteral("id"), id}};
}

std::string utf8(const QString& s) {
    return s.toStdString();
}

}  // namespace detail

}  // namespace vq::app::room_api
