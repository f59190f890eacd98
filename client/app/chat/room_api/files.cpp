#include "chat/room_api/files.h"

namespace vq::app::room_api {

using detail::expectRoute;
using detail::make;
using detail::optionalId;

HostRequest UploadGate::toRequest() const {
    QList<QPair<QString, QString>> q;
    if (!name.isEmpty()) q.append({QStringLiteral("name"), name});
    q.append({QStringLiteral("size"), QString::number(size)});
    if (id) q.append({QStringLiteral("id"), *id});
    return make(kMethod, kPath, q);
}

UploadGate UploadGate::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    UploadGate g;
    g.id = optionalId(r);
    g.name = r.queryItem(QStringLiteral("name")).value_or(QString());
    bool ok = false;
    g.size = r.queryItem(QStringLiteral("size")).value_or(QString()).toLongLong(&ok);
    if (!ok) g.size = 0;
    return g;
}

Json UploadGateReply::toJson() const {
    Json j{{"ok", true}};
    if (token) j["token"] = detail::utf8(*token);
    return j;
}

UploadGateReply UploadGateReply::fromJson(const Json& j) {
    if (auto it = detail::replyObject(j).find("ok"); it != j.end() && !it->is_boolean())
        throw ReplyError("the host's answer has an \"ok\" that is no boolean");
    return UploadGateReply{detail::optionalText(j, "token")};
}

HostRequest Upload::toRequest() const {
    QList<QPair<QString, QString>> q;
    if (!name.isEmpty()) q.append({QStringLiteral("name"), name});
    if (id) q.append({QStringLiteral("id"), *id});
    if (!token.isEmpty()) q.append({QStringLiteral("token"), token});
    return make(kMethod, kPath, q);
}

Upload Upload::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    Upload u;
    u.id = optionalId(r);
    u.name = r.queryItem(QStringLiteral("name")).value_or(QString());
    u.token = r.queryItem(QStringLiteral("token")).value_or(QString());
    return u;
}

Json UploadReply::toJson() const {
    return Json{{"path", detail::utf8(path)}};
}

UploadReply UploadReply::fromJson(const Json& j) {
    return UploadReply{detail::neededText(j, "path")};
}

HostRequest FetchFile::toRequest() const {
    QList<QPair<QString, QString>> q{{QStringLiteral("path"), path}};
    if (id) q.append({QStringLiteral("id"), *id});
    return make(kMethod, kPath, q);
}

FetchFile FetchFile::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    FetchFile f;
    f.id = optionalId(r);
    f.path = r.queryItem(QStringLiteral("path")).value_or(QString());
    return f;
}

}  // namespace vq::app::room_api
