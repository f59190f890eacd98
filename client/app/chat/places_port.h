#pragma once
// What the chat service needs of the app core to give rooms and members their places:
// the device's folder shares and who may open them, the room channel's registration,
// the account's AI host on the coordination server, and the mount of this device's
// member folder on a host whose AI it borrows. The app wires them at start
// (ChatService::wirePlaces); an unwired service makes folders but shares nothing.
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <set>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "chat/host_periphery.h"

namespace vq::app {

struct PlaceShare {
    QString path;
    QString name;  // the registered name, else the last segment of the path
    QString origin;
};

class ChatPlacesPort {
  public:
    virtual ~ChatPlacesPort() = default;

    // ---- folder shares of this device
    virtual QList<PlaceShare> shares() const = 0;
    // Registers a folder as a share ("account" scope) and refreshes the list; throws
    // std::exception with the library's reason on a refusal.
    virtual QCoro::Task<> registerShare(QString path, QString origin) = 0;
    // Throws std::exception on a refusal.
    virtual QCoro::Task<> removeShare(QString path) = 0;
    virtual QCoro::Task<> refreshShares() = 0;
    // The accounts a share is open to (the folder access store, read once per run).
    virtual std::set<qint64> shareAccounts(const QString& shareName) = 0;
    // An empty set removes the entry.
    virtual void setShareAccounts(const QString& shareName, const std::set<qint64>& ids) = 0;
    virtual QCoro::Task<> pushFolderAcl() = 0;

    // ---- the room channel
    virtual std::optional<QString> talkRoot() const = 0;
    // Throws std::runtime_error("talk_register failed: …") on a refusal.
    virtual QCoro::Task<> registerTalkProject(QString root, QString role, QString device,
                                              QString project, QString listen, QString syncPeers,
                                              QString aiCommand) = 0;

    // ---- the account's AI host
    // The vid the server names (0: none); none when it could not be asked.
    virtual QCoro::Task<std::optional<qint64>> fetchAccountAiHost(qint64 accountId) = 0;
    virtual QCoro::Task<bool> setAccountAiHost(qint64 accountId, qint64 vid,
                                               std::function<void(const QString&)> log) = 0;
};

// HostMemberDirInfo and HostMemberMount: chat/host_periphery.h.

}  // namespace vq::app
