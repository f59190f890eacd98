#include "chat/room_api/members.h"

#include "util/json_fields.h"

namespace vq::app::room_api {

namespace jf = vq::app::json;
using detail::expectRoute;
using detail::idQuery;
using detail::make;
using detail::neededId;
using detail::textOrNone;
using detail::utf8;

namespace {

// A number of any kind, truncated; anything else counts as absent.
std::optional<qint64> numberOrNone(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    return it->is_number_integer() ? it->get<qint64>() : qint64(it->get<double>());
}

}  // namespace

HostRequest BotChange::toRequest() const {
    Json body;
    body["op"] = utf8(op);
    body["vid"] = vid;
    if (ownerEmail) body["ownerEmail"] = utf8(*ownerEmail);
    if (deviceName) body["deviceName"] = utf8(*deviceName);
    if (aiSource) body["aiSource"] = utf8(*aiSource);
    if (email) body["email"] = utf8(*email);
    return make(kMethod, kPath, idQuery(id), body);
}

BotChange BotChange::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    BotChange b;
    b.id = neededId(r);
    const Json j = requestObject(r.body);
    b.vid = jf::number(j, "vid", 0);
    b.op = jf::text(j, "op", b.op);
    b.ownerEmail = jf::optText(j, "ownerEmail");
    b.deviceName = jf::optText(j, "deviceName");
    b.aiSource = jf::optText(j, "aiSource");
    b.email = textOrNone(j, "email");
    return b;
}

HostRequest RoomBind::toRequest() const {
    Json body;
    body["op"] = utf8(op);
    if (hostVid) body["hostVid"] = *hostVid;
    body["hostName"] = utf8(hostName);
    body["title"] = utf8(title);
    if (hostAccount) body["hostAccount"] = *hostAccount;
    return make(kMethod, kPath, idQuery(id), body);
}

RoomBind RoomBind::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    RoomBind b;
    b.id = neededId(r);
    const Json j = requestObject(r.body);
    b.op = jf::text(j, "op", b.op);
    b.hostVid = jf::optNumber(j, "hostVid");
    b.hostName = jf::text(j, "hostName");
    b.title = jf::text(j, "title");
    b.hostAccount = jf::optNumber(j, "hostAccount");
    return b;
}

HostRequest RemoveMember::toRequest() const {
    Json body;
    body["email"] = utf8(email);
    if (by) body["by"] = utf8(*by);
    return make(kMethod, kPath, idQuery(id), body);
}

RemoveMember RemoveMember::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    RemoveMember m;
    m.id = neededId(r);
    const Json j = requestObject(r.body);
    m.email = jf::text(j, "email");
    m.by = textOrNone(j, "by");
    return m;
}

HostRequest CreateInvite::toRequest() const {
    return detail::idOnly(*this, Json::object());
}

CreateInvite CreateInvite::fromRequest(const ReceivedRequest& r) {
    return detail::readIdOnly<CreateInvite>(r);
}

HostRequest RegisterInvite::toRequest() const {
    return make(kMethod, kPath, id ? idQuery(*id) : QList<QPair<QString, QString>>{}, invite);
}

RegisterInvite RegisterInvite::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    return RegisterInvite{r.queryItem(QStringLiteral("id")), requestObject(r.body)};
}

HostRequest ListInvites::toRequest() const {
    return detail::idOnly(*this);
}

ListInvites ListInvites::fromRequest(const ReceivedRequest& r) {
    return detail::readIdOnly<ListInvites>(r);
}

HostRequest RevokeInvite::toRequest() const {
    return make(kMethod, kPath, idQuery(id), Json{{"code", utf8(code)}});
}

RevokeInvite RevokeInvite::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    RevokeInvite v;
    v.id = neededId(r);
    v.code = textOrNone(requestObject(r.body), "code").value_or(QString());
    return v;
}

HostRequest Join::toRequest() const {
    Json body = Json::object();
    if (!key.isEmpty()) body["key"] = utf8(key);
    if (!roomId.isEmpty()) body["room_id"] = utf8(roomId);
    if (email) body["email"] = utf8(*email);
    if (account) body["account"] = *account;
    body["deviceName"] = utf8(deviceName);
    return make(kMethod, kPath, {}, body);
}

Join Join::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    const Json j = requestObject(r.body);
    Join out;
    out.roomId = textOrNone(j, "room_id").value_or(QString());
    out.key = textOrNone(j, "key").value_or(QString());
    out.deviceName = textOrNone(j, "deviceName").value_or(QString()).trimmed();
    out.email = textOrNone(j, "email");
    out.account = numberOrNone(j, "account");
    return out;
}

Json JoinReply::toJson() const {
    return Json{{"roomId", utf8(roomId)}, {"title", utf8(title)}};
}

JoinReply JoinReply::fromJson(const Json& j) {
    return JoinReply{detail::neededText(j, "roomId"), titleOf(j)};
}

QString JoinReply::titleOf(const Json& answer) {
    if (!answer.is_object()) return {};
    return textOrNone(answer, "title").value_or(QString());
}

HostRequest MemberDir::toRequest() const {
    return make(kMethod, kPath);
}

MemberDir MemberDir::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    return MemberDir{};
}

}  // namespace vq::app::room_api
