#include "chat/chat_config.h"

#include "chat/ai_records.h"
#include "util/json_fields.h"

namespace vq::app {

namespace jf = json;
using Json = nlohmann::ordered_json;

Json ChatConfig::toJson() const {
    auto optText = [](const std::optional<QString>& v) -> Json {
        return v ? Json(v->toStdString()) : Json(nullptr);
    };
    Json j;
    j["remoteHost"] = optText(remoteHost);
    j["remoteHostVid"] = remoteHostVid ? Json(*remoteHostVid) : Json(nullptr);
    j["remoteHostName"] = optText(remoteHostName);
    j["borrowedEngine"] = borrowedEngine;
    j["hostServing"] = hostServing;
    j["publicHost"] = publicHost;
    j["publicHostAllowExec"] = publicHostAllowExec;
    j["hostPickedBy"] = optText(hostPickedBy);
    Json rooms = Json::array();
    for (const auto& r : roomBotRooms) rooms.push_back(r.toStdString());
    j["roomBotRooms"] = std::move(rooms);
    Json assist = Json::object();
    for (const auto& [id, on] : aiAssistRooms) assist[id.toStdString()] = on;
    j["aiAssistRooms"] = std::move(assist);
    Json coop = Json::object();
    for (const auto& [id, v] : aiCoopRooms) coop[id.toStdString()] = v.toStdString();
    j["aiCoopRooms"] = std::move(coop);
    j["aiEngine"] = aiEngine.toStdString();
    j["customAiCommand"] = customAiCommand.toStdString();
    j["lastBotVid"] = lastBotVid;
    return j;
}

bool ChatConfig::apply(const Json& j) {
    if (!j.is_object()) return false;
    try {
        remoteHost = jf::optText(j, "remoteHost");
        remoteHostVid = jf::optInteger(j, "remoteHostVid");
        remoteHostName = jf::optText(j, "remoteHostName");
        borrowedEngine = jf::isTrue(j, "borrowedEngine");
        hostServing = jf::boolean(j, "hostServing", false);
        publicHost = jf::boolean(j, "publicHost", false);
        publicHostAllowExec = jf::boolean(j, "publicHostAllowExec", false);
        hostPickedBy = jf::optText(j, "hostPickedBy");
        QStringList rooms;
        for (const auto& r : jf::texts(j, "roomBotRooms"))
            if (!rooms.contains(r)) rooms.append(r);
        roomBotRooms = rooms;
        QList<QPair<QString, bool>> assist;
        if (const Json* a = jf::member(j, "aiAssistRooms")) {
            if (!a->is_object()) return false;
            for (auto it = a->begin(); it != a->end(); ++it)
                assist.append({QString::fromStdString(it.key()),
                               it.value().is_boolean() && it.value().get<bool>()});
        }
        aiAssistRooms = assist;
        QList<QPair<QString, QString>> coop;
        if (const Json* c = jf::member(j, "aiCoopRooms")) {
            if (!c->is_object()) return false;
            for (auto it = c->begin(); it != c->end(); ++it)
                coop.append({QString::fromStdString(it.key()),
                             it.value().is_string() ? jf::toQString(it.value())
                                                    : QString::fromStdString(it.value().dump())});
        }
        aiCoopRooms = coop;
        aiEngine = aiEngineById(jf::text(j, "aiEngine", QStringLiteral("claude"))).id;
        customAiCommand = jf::text(j, "customAiCommand");
        lastBotVid = jf::number(j, "lastBotVid", 0);
        return true;
    } catch (const jf::FieldError&) {
        return false;
    }
}

std::optional<bool> ChatConfig::aiAssistOf(const QString& roomId) const {
    for (const auto& [id, on] : aiAssistRooms)
        if (id == roomId) return on;
    return std::nullopt;
}

void ChatConfig::setAiAssist(const QString& roomId, bool on) {
    for (auto& [id, v] : aiAssistRooms) {
        if (id == roomId) {
            v = on;
            return;
        }
    }
    aiAssistRooms.append({roomId, on});
}

}  // namespace vq::app
