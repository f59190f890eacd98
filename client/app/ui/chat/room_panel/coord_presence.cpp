#include "ui/chat/room_panel/coord_presence.h"

#include "core/coordinator_client.h"

namespace vq::chat::panel {

QCoro::Task<QMap<qint64, QString>> roomPresence(app::coordinator::CoordinatorClient& client,
                                                qint64 accountId, QString roomId,
                                                QList<qint64> vids) {
    auto answer = co_await client.fetchRoomPresence(accountId, roomId, vids);
    QMap<qint64, QString> states;
    if (answer) states = *answer;
    co_return states;
}

}  // namespace vq::chat::panel
