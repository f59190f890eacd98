#include "chat/room_api/ai.h"

#include <algorithm>

#include "util/json_fields.h"

namespace vq::app::room_api {

namespace jf = vq::app::json;
using detail::expectRoute;
using detail::idQuery;
using detail::make;
using detail::neededId;
using detail::optionalId;
using detail::textOrNone;
using detail::utf8;

namespace {

QString coopText(const Json& j, const char* key, const QString& fallback = {}) {
    return textOrNone(j, key).value_or(fallback);
}

// A vid: an integer, or a number whose integer part is one (0 for anything else).
qint64 coopVid(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return 0;
    if (it->is_number_integer()) {
        const qint64 v = it->get<qint64>();
        return v >= 0 && v <= 0xffffffffLL ? v : 0;
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (d >= 0 && d < 4294967296.0) return static_cast<qint64>(d);
    }
    return 0;
}

bool coopBool(const Json& j, const char* key, bool fallback) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

qint64 truncated(const Json& v) {
    return v.is_number_integer() ? v.get<qint64>() : qint64(v.get<double>());
}

}  // namespace

HostRequest StopTurn::toRequest() const {
    return detail::idOnly(*this);
}

StopTurn StopTurn::fromRequest(const ReceivedRequest& r) {
    return detail::readIdOnly<StopTurn>(r);
}

HostRequest RegenTurn::toRequest() const {
    return detail::idOnly(*this);
}

RegenTurn RegenTurn::fromRequest(const ReceivedRequest& r) {
    return detail::readIdOnly<RegenTurn>(r);
}

HostRequest SetThreadModel::toRequest() const {
    Json body;
    body["op"] = utf8(op);
    if (model) body["model"] = utf8(*model);
    if (why) body["why"] = utf8(*why);
    return make(kMethod, kPath, idQuery(id), body);
}

SetThreadModel SetThreadModel::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    SetThreadModel m;
    m.id = neededId(r);
    const Json body = requestObject(r.body, true);
    m.op = textOrNone(body, "op").value_or(QStringLiteral("set"));
    m.model = textOrNone(body, "model");
    m.why = textOrNone(body, "why");
    return m;
}

HostRequest Compute::toRequest() const {
    Json body;
    body["prompt"] = utf8(prompt);
    if (key) body["key"] = utf8(*key);
    if (warm) body["warm"] = true;
    if (otherAccount) body["other_account"] = true;
    return make(kMethod, kPath, {}, body);
}

Compute Compute::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    const Json body = requestObject(r.body);
    Compute c;
    c.prompt = jf::text(body, "prompt");
    c.key = jf::optText(body, "key");
    c.warm = jf::boolean(body, "warm", false);
    c.otherAccount = jf::boolean(body, "other_account", false);
    return c;
}

HostRequest Dispatch::toRequest() const {
    Json body{{"prompt", utf8(prompt)},
              {"folder", utf8(folder)},
              {"thread", utf8(thread)},
              {"kind", utf8(kind)},
              {"qid", utf8(qid)}};
    if (roomHost) body["room_host"] = *roomHost;
    if (roomBots) {
        Json bots = Json::array();
        for (qint64 v : *roomBots) bots.push_back(v);
        body["room_bots"] = std::move(bots);
    }
    return make(kMethod, kPath, {}, body);
}

Dispatch Dispatch::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    const Json body = requestObject(r.body);
    Dispatch d;
    d.prompt = jf::text(body, "prompt");
    d.folder = textOrNone(body, "folder").value_or(QString());
    d.thread = jf::text(body, "thread");
    d.kind = textOrNone(body, "kind").value_or(QString());
    d.qid = textOrNone(body, "qid").value_or(QString());
    if (auto h = body.find("room_host"); h != body.end() && h->is_number())
        d.roomHost = truncated(*h);
    if (auto b = body.find("room_bots"); b != body.end() && b->is_array()) {
        QList<qint64> vids;
        for (const Json& v : *b)
            if (v.is_number()) vids << truncated(v);
        d.roomBots = vids;
    }
    return d;
}

HostRequest Approve::toRequest() const {
    Json body{{"id", utf8(approval)}, {"ok", ok}};
    if (bodyRoom) body["room"] = utf8(*bodyRoom);
    return make(kMethod, kPath, room ? idQuery(*room) : QList<QPair<QString, QString>>{}, body);
}

Approve Approve::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    const Json body = requestObject(r.body);
    Approve a;
    a.room = r.queryItem(QStringLiteral("id"));
    a.bodyRoom = textOrNone(body, "room");
    a.approval = textOrNone(body, "id").value_or(QString());
    a.ok = jf::isTrue(body, "ok");
    return a;
}

int auditCountOf(const std::optional<QString>& n) {
    bool ok = false;
    const qlonglong v = n ? n->trimmed().toLongLong(&ok) : 0;
    if (!ok) return 200;
    return static_cast<int>(std::clamp<qlonglong>(v, 1, 1000));
}

HostRequest Audit::toRequest() const {
    return make(kMethod, kPath, {{QStringLiteral("n"), QString::number(count)}});
}

Audit Audit::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    return Audit{auditCountOf(r.queryItem(QStringLiteral("n")))};
}

Json AuditReply::toJson() const {
    Json list = Json::array();
    for (const Json& e : events) list.push_back(e);
    return Json{{"events", std::move(list)}};
}

AuditReply AuditReply::fromJson(const Json& j) {
    AuditReply r;
    for (const Json& e : detail::neededArray(j, "events")) r.events.append(e);
    return r;
}

HostRequest AiResponse::toRequest() const {
    Json body{{"qid", utf8(qid)}, {"email", utf8(email)}};
    if (vid != 0) body["vid"] = vid;
    body["text"] = utf8(text);
    if (declined) body["declined"] = true;
    if (kind != u"ai_query" || !final) {
        body["kind"] = utf8(kind);
        body["final"] = final;
    }
    return make(kMethod, kPath, idQuery(id), body);
}

AiResponse AiResponse::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    AiResponse b;
    b.id = neededId(r);
    const Json j = requestObject(r.body, true);
    b.qid = coopText(j, "qid");
    b.email = coopText(j, "email");
    b.vid = coopVid(j, "vid");
    b.text = coopText(j, "text");
    b.declined = coopBool(j, "declined", false);
    b.kind = coopText(j, "kind", QStringLiteral("ai_query"));
    b.final = coopBool(j, "final", true);
    return b;
}

HostRequest BotReply::toRequest() const {
    Json body;
    if (!cid.isEmpty()) body["cid"] = utf8(cid);
    body["email"] = utf8(email);
    if (vid != 0) body["vid"] = vid;
    if (lvid != 0) body["lvid"] = lvid;
    for (const auto& [key, value] :
         {std::pair{"dev", &dev}, std::pair{"job", &job}, std::pair{"jobLabel", &jobLabel},
          std::pair{"order", &order}, std::pair{"text", &text}})
        if (!value->isEmpty()) body[key] = utf8(*value);
    if (beat) body["live"] = live;
    if (!actions.isEmpty()) {
        Json list = Json::array();
        for (const AiAction& a : actions) list.push_back(a.toJson());
        body["actions"] = std::move(list);
    }
    return make(kMethod, kPath, idQuery(id), body);
}

BotReply BotReply::fromRequest(const ReceivedRequest& r) {
    expectRoute(r, kMethod, kPath);
    BotReply b;
    b.id = neededId(r);
    const Json j = requestObject(r.body, true);
    b.beat = j.contains("live");
    b.cid = coopText(j, "cid");
    b.email = coopText(j, "email");
    b.vid = coopVid(j, "vid");
    b.lvid = coopVid(j, "lvid");
    b.dev = coopText(j, "dev");
    b.job = coopText(j, "job");
    b.jobLabel = coopText(j, "jobLabel");
    b.order = coopText(j, "order");
    b.text = coopText(j, "text");
    b.live = coopBool(j, "live", true);
    if (auto a = j.find("actions"); a != j.end() && a->is_array())
        for (const Json& el : *a) {
            try {
                b.actions << AiAction::fromJson(el);
            } catch (const std::exception& e) {
                b.malformedActions << QString::fromUtf8(e.what());
            }
        }
    return b;
}

}  // namespace vq::app::room_api
