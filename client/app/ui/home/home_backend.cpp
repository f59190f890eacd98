#include "ui/home/home_backend.h"

#include "chat/room_tree.h"
#include "ui/folder_picker.h"

namespace vq::home {

const HomeThread* HomeSnapshot::find(const QString& id) const {
    for (const HomeThread& t : threads)
        if (t.id == id) return &t;
    return nullptr;
}

QList<HomeThread> HomeSnapshot::rooms() const {
    QList<HomeThread> out;
    for (const HomeThread& t : threads)
        if (t.isRoom) out.append(t);
    return out;
}

QList<HomeThread> HomeSnapshot::chats() const {
    QList<HomeThread> out;
    for (const HomeThread& t : threads)
        if (!t.isRoom) out.append(t);
    return out;
}

std::optional<RoomNameClash> HomeBackend::roomNameConflict(
    const QString& name, const std::optional<QString>& parentId) const {
    const HomeSnapshot s = snapshot();
    QStringList siblings;
    for (const HomeThread& t : s.threads)
        if (t.isRoom && t.parentId == parentId.value_or(QString())) siblings << t.title;
    const std::optional<QString> title = app::duplicateRoomName(name, siblings);
    if (!title) return std::nullopt;
    for (const HomeThread& t : s.threads) {
        if (!t.isRoom || t.parentId != parentId.value_or(QString()) || t.title != *title) continue;
        std::optional<qint64> created;
        if (const auto at = app::roomCreatedAtFromId(t.id)) created = at->toMSecsSinceEpoch();
        return RoomNameClash{t.title, created};
    }
    return RoomNameClash{*title, std::nullopt};
}

QCoro::Task<QString> HomeBackend::pickFolder(QWidget* parent, QString confirmText) {
    auto ask = askForFolder(parent, {std::move(confirmText)});
    const std::optional<QString> chosen = co_await std::move(ask);
    co_return chosen.value_or(QString());
}

}  // namespace vq::home
