#include "ui/chat/room_panel/memory_panel_backend.h"

#include <QJsonDocument>

#include <stdexcept>

#include <qcoro/qcorosignal.h>

#include "ui/folder_picker.h"

namespace vq::chat::panel {

QCoro::Task<QMap<qint64, QString>> MemoryPanelBackend::fetchRoomPresence(qint64, QString,
                                                                         QList<qint64> vids) {
    ++presenceFetches;
    QStringList v;
    for (qint64 x : vids) v.append(QString::number(x));
    calls.append(QStringLiteral("presence ") + v.join(QLatin1Char(',')));
    // A copy: co_return hands its operand over by moving it.
    QMap<qint64, QString> answer = presenceAnswer;
    co_return answer;
}

QCoro::Task<> MemoryPanelBackend::addRoomBot(QString roomId, PanelBot bot) {
    calls.append(QStringLiteral("addRoomBot %1 %2").arg(roomId).arg(bot.vid));
    if (failAddBot) throw std::runtime_error(failAddBot->toStdString());
    if (snap.room && snap.room->id == roomId) snap.room->bots.append(bot);
    emit changed();
    co_return;
}

QCoro::Task<> MemoryPanelBackend::removeRoomBot(QString roomId, qint64 vid) {
    calls.append(QStringLiteral("removeRoomBot %1 %2").arg(roomId).arg(vid));
    if (snap.room) snap.room->bots.removeIf([vid](const PanelBot& b) { return b.vid == vid; });
    emit changed();
    co_return;
}

QCoro::Task<> MemoryPanelBackend::noteBotChange(QString roomId, QString, QString label,
                                                bool added) {
    calls.append(
        QStringLiteral("noteBotChange %1 %2 %3").arg(roomId, label, added ? "added" : "removed"));
    co_return;
}

QCoro::Task<> MemoryPanelBackend::attachGuestBot(QString roomId) {
    calls.append(QStringLiteral("attachGuestBot ") + roomId);
    co_return;
}

QCoro::Task<> MemoryPanelBackend::detachGuestBot(QString roomId) {
    calls.append(QStringLiteral("detachGuestBot ") + roomId);
    co_return;
}

QCoro::Task<> MemoryPanelBackend::relayGuestRoomCall(QString roomId, QString method, QString path,
                                                     QJsonObject body) {
    calls.append(QStringLiteral("relay %1 %2 %3 %4")
                     .arg(roomId, method, path,
                          QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))));
    co_return;
}

QCoro::Task<> MemoryPanelBackend::selectThread(QString roomId) {
    calls.append(QStringLiteral("selectThread ") + roomId);
    co_return;
}

QCoro::Task<bool> MemoryPanelBackend::removeRoomMember(QString roomId, QString email) {
    calls.append(QStringLiteral("removeRoomMember %1 %2").arg(roomId, email));
    const bool ok = removeMemberResult;
    co_return ok;
}

QCoro::Task<std::optional<QString>> MemoryPanelBackend::prepareRoomFolderUnder(QString,
                                                                               QString dir) {
    calls.append(QStringLiteral("prepare ") + dir);
    std::optional<QString> folder = preparedFolder;
    co_return folder;
}

QCoro::Task<std::optional<QString>> MemoryPanelBackend::pickDirectory(QWidget* parent,
                                                                      QString confirmText) {
    if (realPicker) {
        auto ask = askForFolder(parent, {std::move(confirmText)});
        co_return co_await std::move(ask);
    }
    std::optional<QString> dir = pickedDir;
    co_return dir;
}

QCoro::Task<int> MemoryPanelBackend::roomMigrationPreview(QString, QString) {
    const int n = migration;
    co_return n;
}

QCoro::Task<int> MemoryPanelBackend::setRoomFolder(QString, QString folder, bool move) {
    calls.append(QStringLiteral("setRoomFolder %1 %2").arg(folder, move ? "move" : "set"));
    if (snap.room) snap.room->folder = folder;
    co_return move ? migration : 0;
}

QCoro::Task<QList<InviteView>> MemoryPanelBackend::fetchRoomInvites(QString) {
    QList<InviteView> list = invites;
    co_return list;
}

QCoro::Task<InviteView> MemoryPanelBackend::createRoomInvite(QString) {
    ++creates;
    if (holdCreate) co_await qCoro(this, &MemoryPanelBackend::released);
    if (failCreate) throw std::runtime_error(failCreate->toStdString());
    InviteView v = toIssue.isEmpty()
                       ? InviteView{QStringLiteral("%1").arg(10000000 + creates), 0, true, {}}
                       : toIssue.takeFirst();
    invites.append(v);
    co_return v;
}

QCoro::Task<> MemoryPanelBackend::revokeInvite(QString, QString code) {
    calls.append(QStringLiteral("revoke ") + code);
    invites.removeIf([&](const InviteView& v) { return v.code == code; });
    co_return;
}

}  // namespace vq::chat::panel
