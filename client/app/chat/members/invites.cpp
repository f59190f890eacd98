// A store's invitations: made here (a six-digit code and a token) or by the coordination
// server (an eight-digit code the host also keeps), registered, listed and revoked; on
// a client device each goes to the account's host. The list and its file only grow.
#include <QUrl>

#include "chat/chat_service.h"
#include "chat/files/share_grants.h"
#include "chat/room_api/room_api.h"
#include "chat/shares/room_shares.h"
#include "chat/store_files.h"
#include "util/app_time.h"
#include "util/json_fields.h"

namespace vq::app {

void admitMember(ChatService& store, const ThreadPtr& room, const QString& email, qint64 accountId);

namespace {

// Room ids go into queries encoded: an id is outside input on the way back.

}  // namespace

qint64 hostSearchPauseMs(int attempt) {
    switch (attempt) {
        case 1:
            return 400;
        case 2:
            return 800;
        case 3:
            return 1500;
        default:
            return 2000;
    }
}

qint64 joinAttemptPauseMs(int attempt) {
    return attempt >= 4 ? 2000 : hostSearchPauseMs(attempt);
}

void ChatService::_saveInvites() {
    // Written whole after every change through the atomic writer; the change does not wait.
    detach([this, bytes = invites_.toBytes()]() -> QCoro::Task<> {
        auto writing = writeStoreFile(_dir() + QStringLiteral("/room_invites.json"), bytes);
        co_await std::move(writing);
    }());
}

RoomInvite ChatService::registerInviteLocal(RoomInvite invite) {
    const RoomInvite out = invites_.add(std::move(invite), _now());
    _saveInvites();
    notifyListeners();
    return out;
}

RoomInvite ChatService::createInviteLocal(const QString& roomId) {
    RoomInvite i;
    i.roomId = roomId;
    i.code = sixDigitCode();
    i.token = inviteToken();
    i.createdAt = _now();
    i.expiresAt = i.createdAt + 600;
    return registerInviteLocal(std::move(i));
}

bool ChatService::revokeInviteLocal(const QString& roomId, const QString& code) {
    const bool revoked = invites_.revoke(roomId, code, _now());
    _saveInvites();
    notifyListeners();
    return revoked;
}

bool ChatService::revokeRoomInvitesLocal(const QString& roomId) {
    const bool revoked = invites_.revokeRoom(roomId, _now());
    if (revoked) {
        _saveInvites();
        notifyListeners();
    }
    return revoked;
}

QList<RoomInvite> ChatService::activeInvitesLocal(const QString& roomId) const {
    return invites_.active(roomId, _now());
}

QString ChatService::inviteLink(const RoomInvite& invite) const {
    return invite.link(inviteCoord_ ? inviteCoord_->joinBase() : QString());
}

QCoro::Task<RoomInvite> ChatService::createRoomInvite(QString roomId) {
    const bool client = isClient();
    const std::optional<qint64> hostVid = client  ? config_.remoteHostVid
                                          : core_ ? core_->vid()
                                                  : std::nullopt;
    const std::optional<qint64> account = core_ ? core_->accountId() : std::nullopt;
    std::optional<IssuedInviteCode> issued;
    if (hostVid && *hostVid != 0 && account && inviteCoord_) {
        try {
            issued = co_await inviteCoord_->issueRoomInviteCode(*hostVid, *account, roomId);
        } catch (const std::exception&) {
            issued.reset();
        }
    }
    if (issued && !issued->code.isEmpty()) {
        RoomInvite i;
        i.roomId = roomId;
        i.code = issued->code;
        i.createdAt = _now();
        i.expiresAt = issued->expiresAt > 0 ? issued->expiresAt : i.createdAt + 600;
        i.central = true;
        if (!client) co_return registerInviteLocal(std::move(i));
        try {
            const room_api::HostRequest request =
                room_api::RegisterInvite{roomId, i.toJson()}.toRequest();
            auto call = _remoteCall(request.methodText(), request.target(), request.body);
            co_await std::move(call);
        } catch (const std::exception& e) {
            log(QStringLiteral("invite register at host failed: ") + QString::fromUtf8(e.what()));
        }
        co_return i;
    }
    if (client) {
        const room_api::HostRequest request = room_api::CreateInvite{roomId}.toRequest();
        auto calling = _remoteCall(request.methodText(), request.target(), request.body);
        const Json answer = co_await std::move(calling);
        co_return RoomInvite::fromJson(answer);
    }
    co_return createInviteLocal(roomId);
}

QCoro::Task<> ChatService::revokeInvite(QString roomId, QString code) {
    const std::optional<qint64> account = core_ ? core_->accountId() : std::nullopt;
    if (account && code.size() == 8 && inviteCoord_) {
        try {
            co_await inviteCoord_->revokeRoomInviteCode(code, *account);
        } catch (const std::exception& e) {
            // The room's own list drops the code below; the coordinator's copy expires.
            logFailure(QStringLiteral("invite: the coordinator kept code ") + code, e);
        }
    }
    if (!isClient()) {
        revokeInviteLocal(roomId, code);
        co_return;
    }
    try {
        const room_api::HostRequest request = room_api::RevokeInvite{roomId, code}.toRequest();
        auto call = _remoteCall(request.methodText(), request.target(), request.body);
        co_await std::move(call);
    } catch (const std::exception& e) {
        log(QStringLiteral("invite revoke at host failed: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<QList<RoomInvite>> ChatService::fetchRoomInvites(QString roomId) {
    if (!isClient()) co_return activeInvitesLocal(roomId);
    QList<RoomInvite> out;
    try {
        const room_api::HostRequest request = room_api::ListInvites{roomId}.toRequest();
        auto call = _remoteCall(request.methodText(), request.target());
        const Json answer = co_await std::move(call);
        for (const auto& e : json::list(answer, "invites")) out.append(RoomInvite::fromJson(e));
    } catch (const std::exception&) {
        out.clear();
    }
    co_return out;
}

std::optional<QPair<QString, QString>> ChatService::redeemInviteLocal(const QString& key,
                                                                      const QString& email,
                                                                      qint64 accountId) {
    const auto invite = invites_.findActive(key, _now());
    if (!invite) return std::nullopt;
    const ThreadPtr room = findRoom(invite->roomId);
    if (!room) return std::nullopt;
    admitMember(*this, room, email, accountId);
    return QPair<QString, QString>{room->id, room->title};
}

void admitMember(ChatService& store, const ThreadPtr& room, const QString& email,
                 qint64 accountId) {
    const QString who = email.trimmed();
    if (who.isEmpty()) return;
    // The room's share opens to the member's account.
    const auto shareOnJoin = [&] { store.detach(ensureRoomShareOnJoin(store, room)); };
    if (accountId != 0) {
        const QString key = who.toLower();
        bool set = false;
        for (auto& [mail, id] : room->memberAccounts)
            if (mail == key) {
                id = accountId;
                set = true;
            }
        if (!set) room->memberAccounts.append({key, accountId});
        if (room->members.contains(who)) {
            store.detach(store._persist(room));
            shareOnJoin();
        }
    }
    if (!room->members.contains(who)) {
        room->members.append(who);
        store._bump(*room);
        store.detach(store._persist(room));
        // The files the room already references open to the new member too.
        store.detach(regrantShareRefs(store, room));
        shareOnJoin();
    }
}

QCoro::Task<> ChatService::_addRoomMember(ChatService& store, QString roomId, QString email,
                                          std::optional<qint64> accountId) {
    co_await store.addRoomMember(roomId, email, accountId.value_or(0));
}

QCoro::Task<> ChatService::_ensureMemberDeviceBot(ChatService& store, QString roomId, qint64 vid,
                                                  QString deviceName, QString email) {
    co_await store.ensureMemberDeviceBot(roomId, email, vid, deviceName);
}

QCoro::Task<bool> ChatService::refreshDevicesForJoin() {
    const qint64 now = time_.monotonicMs();
    if (!core_ || (joinRefreshAtMs_ && now - *joinRefreshAtMs_ < kJoinRefreshGapMs))
        co_return false;
    joinRefreshAtMs_ = now;
    co_return co_await core_->refreshDevices();
}

void ChatService::noteReleasedGrant(qint64 account, const QString& roomId) {
    releasedGrants_.insert({account, roomId});
}

bool ChatService::grantReleased(qint64 account, const QString& roomId, bool stillListed) {
    const QPair<qint64, QString> key{account, roomId};
    if (!stillListed) releasedGrants_.remove(key);
    return releasedGrants_.contains(key);
}

std::optional<QString> ChatService::takeJoinMemberWarning() {
    auto out = std::move(joinMemberWarning_);
    joinMemberWarning_.reset();
    return out;
}

QString ChatService::_msgInvalidInvite() const {
    return inviteText(InviteText::invalidInvite, core_ ? core_->language() : AppLang::en);
}

QString ChatService::_msgLoginRequired() const {
    return inviteText(InviteText::loginRequired, core_ ? core_->language() : AppLang::en);
}

QString ChatService::_msgCodeOk() const {
    return inviteText(InviteText::codeOk, core_ ? core_->language() : AppLang::en);
}

}  // namespace vq::app
