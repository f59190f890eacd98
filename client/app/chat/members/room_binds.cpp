// Room binds: when the host places a bot on another device of the account, that device
// learns through "/roombind" that it now serves the room (and keeps a guest-room binding
// for it); a bind that could not be delivered is said once in the room and tried again
// with the heal pass while the device is online.
#include <QDir>
#include <QUrl>

#include "chat/chat_seams.h"
#include "chat/host_calls.h"
#include "chat/members/bot_heal.h"
#include "chat/members/guest_rooms.h"
#include "chat/members/room_members.h"
#include "chat/mirror/host_mirror.h"
#include "chat/room_api/room_api.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace vq::app {

namespace {

constexpr qint64 kBindConnectMs = 6'000;
constexpr qint64 kBindAnswerMs = 12'000;
constexpr qint64 kOnlineSecs = 45;

std::optional<coordinator::RemoteDevice> bindDeviceOf(const ChatAppCore* core, qint64 vid) {
    if (!core) return std::nullopt;
    for (const auto& d : core->devices())
        if (d.virtualId == vid) return d;
    return std::nullopt;
}

}  // namespace

QCoro::Task<> RoomMembers::pushBind(ThreadPtr room, qint64 vid, bool add, bool retry) {
    const qint64 own = hooks_.ownVid();
    if (!room || vid == 0 || vid == own || hooks_.isClient()) co_return;
    const ChatAppCore* core = hooks_.core();
    const auto device = bindDeviceOf(core, vid);
    if (!device || device->sharedFromAccount) co_return;
    QString op = QStringLiteral("remove");
    if (add) op = QStringLiteral("add");
    const QString roomId = room->id;
    room_api::RoomBind bind;
    bind.id = roomId;
    bind.op = op;
    bind.hostVid = own;
    QString hostName;
    qint64 hostAccount = 0;
    if (core) {
        hostName = core->hostname();
        hostAccount = core->accountId().value_or(0);
    }
    bind.hostName = hostName;
    bind.title = room->title;
    bind.hostAccount = hostAccount;
    const room_api::HostRequest request = bind.toRequest();
    const QString url =
        QStringLiteral("http://") + hostAuthority9820(ulaForVid(vid)) + request.target();
    const QString what = QStringLiteral("roombind ") + op + QStringLiteral(" room=") + roomId +
                         QStringLiteral(" vid=") + QString::number(vid);
    QString error;
    try {
        const QByteArray method = request.method;
        const QByteArray payload = QByteArray::fromStdString(request.body->dump());
        const HostHttpAnswer answer = co_await hostHttpExchange(
            time_, method, url, payload, kBindAnswerMs, nullptr, &calls_, kBindConnectMs);
        if (answer.status == 200) {
            failedBinds_.remove(roomBindKey(roomId, vid));
            QString line = what + QStringLiteral(" ok");
            if (retry) line += QString::fromUtf8(" (재시도 성공)");
            hooks_.log(line);
            co_return;
        }
        error = QStringLiteral("HTTP ") + QString::number(answer.status) + QStringLiteral(": ") +
                hostSaid(answer.body);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    hooks_.log(what + QStringLiteral(" FAILED: ") + error);
    if (!add) co_return;
    failedBinds_.insert(roomBindKey(roomId, vid));
    if (retry) co_return;
    QString name = device->deviceName;
    if (name.isEmpty()) name = QStringLiteral("device-") + QString::number(vid);
    const ThreadPtr t = findRoom(roomId);
    if (t) {
        const ChatMessage note(
            ChatRole::system,
            QString::fromUtf8("⚠️ ") + name +
                QString::fromUtf8(
                    " 에 이 방을 심지 못했습니다(꺼져 있거나 옛 버전) — 그 기기에서는 "
                    "방이 보이지 않습니다. 켜지면 다시 시도합니다."),
            time_.nowSecs());
        auto editing = store_.edit(t, [note](ChatThread& r) { r.messages.append(note); });
        co_await std::move(editing);
    }
}

QCoro::Task<> RoomMembers::retryBinds() {
    if (failedBinds_.isEmpty() || hooks_.isClient()) co_return;
    const QSet<QString> pending = failedBinds_;
    for (const QString& key : pending) {
        const auto parts = splitRoomBindKey(key);
        if (!parts) {
            failedBinds_.remove(key);
            continue;
        }
        const QString roomId = parts->first;
        const qint64 vid = parts->second;
        const ThreadPtr room = store_.find(roomId);
        if (!room || !room->isRoom || !room->hasBot(vid)) {
            failedBinds_.remove(key);
            continue;
        }
        const auto device = bindDeviceOf(hooks_.core(), vid);
        if (!device || !device->lastSeenAgoSecs || *device->lastSeenAgoSecs > kOnlineSecs) continue;
        co_await pushBind(room, vid, true, true);
    }
}

QCoro::Task<> RoomMembers::acceptBind(QString roomId, bool add, qint64 hostAccount,
                                      QString hostName, qint64 hostVid, QString title) {
    // The id names a folder here: one that could not is no room of this device.
    if (roomId.isEmpty() || hostVid == 0 || !isValidThreadId(roomId)) co_return;
    if (!add) {
        if (!guests_.remove(roomId)) co_return;
        co_await guests_.save();
        co_await refreshBotCache();
        hooks_.changed();
        hooks_.log(QString::fromUtf8("roombind: 방 ") + roomId +
                   QString::fromUtf8(" 바인딩 해제(호스트가 이 기기를 뗌, §15-7)"));
        co_return;
    }
    const qint64 own = hooks_.ownVid();
    const bool found = guests_.edit(roomId, [&](GuestRoomBinding& b) {
        if (!hostName.isEmpty()) b.hostName = hostName;
        if (!title.isEmpty()) b.title = title;
        if (hostAccount != 0) b.hostAccount = hostAccount;
        b.botVid = own;
    });
    if (!found) {
        GuestRoomBinding b;
        b.roomId = roomId;
        b.hostVid = hostVid;
        b.hostName = hostName;
        b.title = title;
        b.hostAccount = hostAccount;
        b.botVid = own;
        guests_.append(b);
    }
    QDir().mkpath(guestBotFolder(roomId));
    co_await guests_.save();
    co_await mirror_.fetchThread(roomId);
    co_await refreshBotCache();
    hooks_.changed();
    hooks_.log(QString::fromUtf8("roombind: 방 ") + roomId +
               QString::fromUtf8(" 바인딩 생성(호스트 ") + QString::number(hostVid) +
               QString::fromUtf8(", §15-7)"));
}

}  // namespace vq::app
