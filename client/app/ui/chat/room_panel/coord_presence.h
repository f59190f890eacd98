#pragma once
// Room presence through the coordination client, as the participant sheet asks for it:
// a failed request answers an empty map (the sheet then marks the asked bots "unknown").

#include <QList>
#include <QMap>
#include <QString>

#include <qcoro/qcorotask.h>

namespace vq::app::coordinator {
class CoordinatorClient;
}

namespace vq::chat::panel {

QCoro::Task<QMap<qint64, QString>> roomPresence(app::coordinator::CoordinatorClient& client,
                                                qint64 accountId, QString roomId,
                                                QList<qint64> vids);

}  // namespace vq::chat::panel
