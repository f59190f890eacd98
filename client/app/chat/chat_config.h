#pragma once
// "chat_config.json": the store's settings, written with all fourteen keys in a fixed
// order and read key by key in the same order; the first value of the wrong type ends
// the reading, so the keys before it apply and the rest keep what they held.
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <optional>

namespace vq::app {

struct ChatConfig {
    std::optional<QString> remoteHost;
    std::optional<qint64> remoteHostVid;
    std::optional<QString> remoteHostName;
    bool borrowedEngine = false;
    bool hostServing = false;
    bool publicHost = false;
    bool publicHostAllowExec = false;
    std::optional<QString> hostPickedBy;
    QStringList roomBotRooms;                     // a set, in first-seen order
    QList<QPair<QString, bool>> aiAssistRooms;    // room id → setting, in file order
    QList<QPair<QString, QString>> aiCoopRooms;   // room id → setting, in file order
    QString aiEngine = QStringLiteral("claude");  // always an id of the engine list
    QString customAiCommand;
    qint64 lastBotVid = 0;

    nlohmann::ordered_json toJson() const;
    // Applies the keys of `j` in order onto this; stops at the first bad value. False
    // when it stopped early (or `j` is not an object).
    bool apply(const nlohmann::ordered_json& j);

    std::optional<bool> aiAssistOf(const QString& roomId) const;
    void setAiAssist(const QString& roomId, bool on);
};

}  // namespace vq::app
