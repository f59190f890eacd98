#include "chat/room_api/threads.h"

#include <algorithm>

#include "util/json_fields.h"
#include "vq/common/strict_json.h"

namespace vq::app::room_api {

namespace jf = vq::app::json;
using detail::expectRoute;
using detail::make;
using detail::neededId;
using detail::textOrNone;
using detail::utf8;

HostRequest ListThreads::toRequest() const {
    if (email.isEmpty()) return make(kMethod, kPath);
    return make(kMethod, kPath, {{QStringLiteral("email"), email}});
}

ListThreads ListThreads::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    return ListThreads{r.queryItem(QStringLiteral("email")).value_or(QString())};
}

HostRequest GetThread::toRequest() const {
    return detail::idOnly(*this);
}

GetThread GetThread::fromRequest(const ReceivedRequest& r) {
    return detail::readIdOnly<GetThread>(r);
}

HostRequest WatchThread::toRequest() const {
    return make(kMethod, kPath,
                {{QStringLiteral("id"), id}, {QStringLiteral("since"), QString::number(since)}});
}

WatchThread WatchThread::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    WatchThread w;
    w.id = neededId(r);
    bool ok = false;
    w.since = r.queryItem(QStringLiteral("since")).value_or(QString()).toLongLong(&ok);
    if (!ok) w.since = 0;
    return w;
}

HostRequest RoomMeta::toRequest() const {
    QList<QPair<QString, QString>> q{{QStringLiteral("id"), id}};
    if (!email.isEmpty()) q.append({QStringLiteral("email"), email});
    return make(kMethod, kPath, q);
}

RoomMeta RoomMeta::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    return RoomMeta{neededId(r), r.queryItem(QStringLiteral("email")).value_or(QString())};
}

HostRequest ReadReport::toRequest() const {
    Json body;
    body["count"] = count;
    if (!email.isEmpty()) body["email"] = utf8(email);
    if (open) body["open"] = true;
    return make(kMethod, kPath, {{QStringLiteral("id"), id}}, body);
}

ReadReport ReadReport::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    ReadReport out;
    out.id = neededId(r);
    const Json body = requestObject(r.body, true);
    out.count = jf::number(body, "count", -1);
    out.email = jf::text(body, "email");
    out.open = jf::boolean(body, "open", false);
    return out;
}

HostRequest NewThread::toRequest() const {
    Json body = Json::object();
    if (deviceName) body["deviceName"] = utf8(*deviceName);
    if (dirLang) body["dirLang"] = utf8(*dirLang);
    if (parent) body["parent"] = utf8(*parent);
    if (room) body["room"] = true;
    if (title) body["title"] = utf8(*title);
    return make(kMethod, kPath, {}, body);
}

NewThread NewThread::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    Json body = Json::object();
    if (auto parsed =
            vq::json::parse_strict(std::string_view(r.body.constData(), size_t(r.body.size())));
        parsed && parsed->is_object())
        body = std::move(*parsed);
    NewThread out;
    out.deviceName = textOrNone(body, "deviceName");
    out.dirLang = textOrNone(body, "dirLang");
    out.parent = textOrNone(body, "parent");
    auto room = body.find("room");
    out.room = room != body.end() && room->is_boolean() && room->get<bool>();
    out.title = textOrNone(body, "title");
    return out;
}

Json NewThreadReply::toJson() const {
    return Json{{"id", utf8(id)}};
}

NewThreadReply NewThreadReply::fromJson(const Json& j) {
    return NewThreadReply{detail::neededText(j, "id")};
}

HostRequest RestoreThread::toRequest() const {
    return make(kMethod, kPath, {}, record);
}

RestoreThread RestoreThread::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    return RestoreThread{requestObject(r.body)};
}

HostRequest ImportThread::toRequest() const {
    return make(kMethod, kPath, {}, record);
}

ImportThread ImportThread::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    return ImportThread{requestObject(r.body)};
}

HostRequest PostMessage::toRequest() const {
    Json body;
    body["text"] = utf8(text);
    if (clientMsgId) body["client_msg_id"] = utf8(*clientMsgId);
    if (sender) body["sender"] = utf8(*sender);
    if (originVid != 0) body["origin_vid"] = originVid;
    if (!attachments.isEmpty()) {
        Json list = Json::array();
        for (const QString& a : attachments) list.push_back(utf8(a));
        body["attachments"] = std::move(list);
    }
    return make(kMethod, kPath, {{QStringLiteral("id"), id}}, body);
}

qint64 storedTextBytes(const QString& text) {
    return qint64(Json(utf8(text)).dump(-1, ' ', false, Json::error_handler_t::replace).size());
}

qint64 PostMessage::keptBytes() const {
    qint64 n = kMessageRecordBytes + storedTextBytes(text) +
               storedTextBytes(clientMsgId.value_or(QString()));
    for (const QString& a : attachments) n += storedTextBytes(a);
    return n;
}

PostMessage PostMessage::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    PostMessage out;
    out.id = neededId(r);
    const Json body = requestObject(r.body);
    out.text = jf::text(body, "text");
    out.clientMsgId = jf::optText(body, "client_msg_id");
    out.sender = jf::optText(body, "sender");
    out.originVid = jf::number(body, "origin_vid", 0);
    out.attachments = jf::texts(body, "attachments");
    return out;
}

HostRequest RenameThread::toRequest() const {
    return make(kMethod, kPath, {{QStringLiteral("id"), id}}, Json{{"title", utf8(title)}});
}

RenameThread RenameThread::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    RenameThread out;
    out.id = neededId(r);
    out.title = textOrNone(requestObject(r.body), "title").value_or(QString());
    return out;
}

HostRequest DeleteThread::toRequest() const {
    return detail::idOnly(*this);
}

DeleteThread DeleteThread::fromRequest(const ReceivedRequest& r) {
    return detail::readIdOnly<DeleteThread>(r);
}

QString leadOf(const QString& text, qsizetype chars) {
    QString out = text.left(chars);
    if (const qsizetype nl = out.lastIndexOf(u'\n'); nl > chars / 2) out.truncate(nl);
    return out.trimmed() + QString::fromUtf8("…");
}

QString leadWithin(const QString& text, qint64 bytes) {
    if (storedTextBytes(text) <= bytes) return text;
    // The stored size of a text's first n characters grows with n: the most that fit,
    // with room for the ellipsis the lead ends with.
    const qint64 room = bytes - storedTextBytes(QString::fromUtf8("…")) + 2;
    // Every character takes a byte at least.
    qsizetype fits = 0, over = std::min<qint64>(text.size(), std::max<qint64>(room, 0) + 1);
    while (over - fits > 1) {
        const qsizetype mid = fits + (over - fits) / 2;
        (storedTextBytes(text.left(mid)) <= room ? fits : over) = mid;
    }
    return leadOf(text, fits);
}

}  // namespace vq::app::room_api
