#pragma once
// What room serving reaches of the store around it: whether it serves and on which
// device, the threads in the list's order, what the answers carry beside the records,
// and what its server's start and stop tell the service.
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/ai_records.h"
#include "chat/room_store.h"

namespace vq::app {

struct ServingHooks {
    std::function<bool()> serves;  // a wired store of this account's own (no guest store)
    std::function<qint64()> ownVid;
    std::function<QCoro::Task<>()> ensureLoaded;
    std::function<QList<ThreadPtr>()> threads;  // newest first
    // What the answers carry beside the records.
    std::function<qint64(const ChatThread&, const QString& email)> readCount;
    std::function<bool(const QString&)> isGuestRoom;
    std::function<QString()> engineLabel;
    std::function<QString()> engineId;
    std::function<const QHash<QString, AiLiveMark>*(const QString&)> liveMarks;
    std::function<std::optional<Json>(const QString&)> replica;  // a mirrored room's
    std::function<void(bool serving)> keepAwake;
    std::function<void()> changed;
    std::function<void(const QString&)> log;
};

}  // namespace vq::app
