#pragma once
// The chat room service: the account's rooms, threads and messages, and the room host
// server this device runs for them. Only what the application state calls on each
// synchronisation tick is here so far, each doing nothing yet.
#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace vq::app {

class ChatService : public QObject {
    Q_OBJECT
  public:
    static ChatService& instance();

    // True while this device serves the account's rooms as the AI host.
    bool servesAsAiHost() const;
    // Refreshes the member accounts of the room shares; the number of entries changed.
    int refreshRoomShareAccounts();
    // Binds the service to the signed-in account (nothing: signed out).
    QCoro::Task<> bindAccount(std::optional<qint64> accountId);
    // Starts, restarts or stops the room host server for this device's overlay address.
    QCoro::Task<> ensureServerForOverlay(QString overlayIpv4);
    // Follows or publishes the account's AI host.
    QCoro::Task<> syncAccountHost();

  signals:
    void changed();

  private:
    ChatService() = default;
};

}  // namespace vq::app
