// A store's invitations (room_invites.h): each change writes the list's file whole and
// tells the screens; on a client device each request goes to the account's host.
#include "chat/members/room_invites.h"
#include "chat/room_api/room_api.h"
#include "util/json_fields.h"

namespace vq::app {

RoomInvite RoomInvites::registerLocal(RoomInvite invite) {
    const RoomInvite out = list_.add(std::move(invite), hooks_.now());
    save();
    hooks_.changed();
    return out;
}

RoomInvite RoomInvites::createLocal(const QString& roomId) {
    RoomInvite i;
    i.roomId = roomId;
    i.code = sixDigitCode();
    i.token = inviteToken();
    i.createdAt = hooks_.now();
    i.expiresAt = i.createdAt + 600;
    return registerLocal(std::move(i));
}

bool RoomInvites::revokeLocal(const QString& roomId, const QString& code) {
    const bool revoked = list_.revoke(roomId, code, hooks_.now());
    save();
    hooks_.changed();
    return revoked;
}

QList<RoomInvite> RoomInvites::activeLocal(const QString& roomId) const {
    return list_.active(roomId, hooks_.now());
}

std::optional<RoomInvite> RoomInvites::findActive(const QString& key) const {
    return list_.findActive(key, hooks_.now());
}

QString RoomInvites::link(const RoomInvite& invite) const {
    return invite.link(coord_ ? coord_->joinBase() : QString());
}

QCoro::Task<RoomInvite> RoomInvites::create(QString roomId) {
    const bool client = hooks_.isClient();
    const std::optional<qint64> hostVid = hooks_.hostVid();
    const std::optional<qint64> account = hooks_.accountId();
    std::optional<IssuedInviteCode> issued;
    if (hostVid && *hostVid != 0 && account && coord_) {
        try {
            issued = co_await coord_->issueRoomInviteCode(*hostVid, *account, roomId);
        } catch (const std::exception&) {
            issued.reset();
        }
    }
    if (issued && !issued->code.isEmpty()) {
        RoomInvite i;
        i.roomId = roomId;
        i.code = issued->code;
        i.createdAt = hooks_.now();
        i.expiresAt = issued->expiresAt > 0 ? issued->expiresAt : i.createdAt + 600;
        i.central = true;
        if (!client) co_return registerLocal(std::move(i));
        try {
            const room_api::HostRequest request =
                room_api::RegisterInvite{roomId, i.toJson()}.toRequest();
            auto call = hooks_.call(request.methodText(), request.target(), request.body);
            co_await std::move(call);
        } catch (const std::exception& e) {
            hooks_.log(QStringLiteral("invite register at host failed: ") +
                       QString::fromUtf8(e.what()));
        }
        co_return i;
    }
    if (client) {
        const room_api::HostRequest request = room_api::CreateInvite{roomId}.toRequest();
        auto calling = hooks_.call(request.methodText(), request.target(), request.body);
        const Json answer = co_await std::move(calling);
        co_return RoomInvite::fromJson(answer);
    }
    co_return createLocal(roomId);
}

QCoro::Task<> RoomInvites::revoke(QString roomId, QString code) {
    const std::optional<qint64> account = hooks_.accountId();
    if (account && code.size() == 8 && coord_) {
        try {
            co_await coord_->revokeRoomInviteCode(code, *account);
        } catch (const std::exception& e) {
            // The room's own list drops the code below; the coordinator's copy expires.
            hooks_.logFailure(QStringLiteral("invite: the coordinator kept code ") + code +
                              QStringLiteral(": ") + QString::fromUtf8(e.what()));
        }
    }
    if (!hooks_.isClient()) {
        revokeLocal(roomId, code);
        co_return;
    }
    try {
        const room_api::HostRequest request = room_api::RevokeInvite{roomId, code}.toRequest();
        auto call = hooks_.call(request.methodText(), request.target(), request.body);
        co_await std::move(call);
    } catch (const std::exception& e) {
        hooks_.log(QStringLiteral("invite revoke at host failed: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<QList<RoomInvite>> RoomInvites::fetch(QString roomId) {
    if (!hooks_.isClient()) co_return activeLocal(roomId);
    QList<RoomInvite> out;
    try {
        const room_api::HostRequest request = room_api::ListInvites{roomId}.toRequest();
        auto call = hooks_.call(request.methodText(), request.target(), std::nullopt);
        const Json answer = co_await std::move(call);
        for (const auto& e : json::list(answer, "invites")) out.append(RoomInvite::fromJson(e));
    } catch (const std::exception&) {
        out.clear();
    }
    co_return out;
}

}  // namespace vq::app
