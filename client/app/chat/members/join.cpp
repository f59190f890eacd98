// Joining a room from its invitation, on the joining device.
//
// Flow of a join (redeemInvite):
//   1. the key out of what was pasted; a coordinator token needs the account
//   2. the coordination server redeems a token or an eight-digit code (the answer names
//      the room, its host device and its owner); then _joinRedeemed:
//        - the room is on this device (or one of its member stores): the member is added
//        - the room is on this client's own host: "/join" there with the room id
//        - the room is on a device of another account: the host is searched in the
//          device list (15 tries), the binding made, "/join" at the host (5 attempts),
//          and _joinTail fetches the room and attaches this device's bot afterwards
//   3. any other key is redeemed from a host's own list ("/join" with the key)
// Every stage is reported to onStep as it begins, retries and ends.
#include <QUrl>

#include "chat/chat_service.h"
#include "chat/room_api/room_api.h"
#include "util/app_time.h"
#include "util/json_fields.h"
#include "util/overlay_address.h"

namespace vq::app {

namespace {

void report(const JoinStepFn& onStep, JoinStage stage, QString detail = {}, bool done = false,
            QString retry = {}) {
    if (onStep) onStep(JoinStep{stage, std::move(detail), done, std::move(retry)});
}

void reportAllDone(const JoinStepFn& onStep, const QString& title) {
    for (JoinStage s :
         {JoinStage::code, JoinStage::host, JoinStage::connect, JoinStage::thread, JoinStage::bot})
        report(onStep, s, s == JoinStage::thread ? title : QString(), true);
}

// The device a guest may reach as the room's host: a device of its own account, or one
// shared with it for reach (16) or, from a room, for the AI engine (8).
bool mayUseAsHost(const coordinator::RemoteDevice& d) {
    if (!d.sharedFromAccount) return true;
    if ((d.sharedCapabilities & 16) != 0) return true;
    return d.sharedOrigin == u"room" && (d.sharedCapabilities & 8) != 0;
}

// A "/join": the key, or the room after a coordinator redemption.
room_api::HostRequest joinRequest(const char* what, const QString& value, const QString& email,
                                  qint64 account, const QString& deviceName) {
    room_api::Join join;
    (qstrcmp(what, "key") == 0 ? join.key : join.roomId) = value;
    join.email = email;
    join.account = account;
    join.deviceName = deviceName;
    return join.toRequest();
}

}  // namespace

QCoro::Task<QString> ChatService::redeemInvite(QString text, JoinStepFn onStep) {
    joinMemberWarning_.reset();
    report(onStep, JoinStage::code);
    const AppLang lang = core_ ? core_->language() : AppLang::en;
    const QString key = extractInviteKey(text);
    if (key.isEmpty()) throw JoinError(inviteText(InviteText::emptyKey, lang));
    const QString email = core_ ? core_->email() : QString();
    const std::optional<qint64> account = core_ ? core_->accountId() : std::nullopt;

    if (isCoordinatorToken(key)) {
        if (!account) throw JoinError(_msgLoginRequired());
        std::optional<RoomRedeem> r;
        if (invites_.coordinator())
            r = co_await invites_.coordinator()->redeemRoomInviteToken(*account, key);
        if (!r) throw JoinError(_msgInvalidInvite());
        co_return co_await _joinRedeemed(*r, email, onStep);
    }
    if (isCoordinatorCode(key) && account && invites_.coordinator()) {
        auto redeeming = invites_.coordinator()->redeemRoomInviteCode(key, *account);
        const std::optional<RoomRedeem> r = co_await std::move(redeeming);
        if (r) co_return co_await _joinRedeemed(*r, email, onStep);
        // The host may still hold the code in its own list.
    }

    if (isClient()) {
        Json answer;
        // The body in a named local: a temporary in a co_await expression would be
        // destroyed twice, and this one shares its text with the device's own name.
        const QString device = core_ ? core_->hostname() : QString();
        const room_api::HostRequest join =
            joinRequest("key", key, email, account.value_or(0), device);
        try {
            auto call = remoteCall(join.methodText(), join.target(), join.body);
            answer = co_await std::move(call);
        } catch (const std::exception&) {
            throw JoinError(_msgInvalidInvite());
        }
        const auto roomId = answer.find("roomId");
        if (!answer.is_object() || roomId == answer.end() || !roomId->is_string())
            throw JoinError(_msgInvalidInvite());
        const QString id = json::toQString(*roomId);
        const QString title = answer.contains("title") && answer["title"].is_string()
                                  ? json::toQString(answer["title"])
                                  : QString();
        report(onStep, JoinStage::code, _msgCodeOk(), true);
        const auto host = hostDevice();
        report(onStep, JoinStage::host, host ? host->deviceName : QString(), true);
        report(onStep, JoinStage::connect, {}, true);
        report(onStep, JoinStage::thread);
        co_await mirror_.fetchList();
        co_await selectThread(id);
        report(onStep, JoinStage::thread, title, true);
        report(onStep, JoinStage::bot, {}, true);
        co_return title;
    }

    const auto joined = redeemInviteLocal(key, email);
    if (!joined) throw JoinError(_msgInvalidInvite());
    currentId_ = joined->first;
    notifyListeners();
    co_return joined->second;
}

QCoro::Task<QString> ChatService::_joinRedeemed(RoomRedeem r, QString email, JoinStepFn onStep) {
    const std::optional<qint64> account = core_ ? core_->accountId() : std::nullopt;
    if (!account) throw JoinError(_msgLoginRequired());
    report(onStep, JoinStage::code, _msgCodeOk(), true);
    const qint64 self = ownVid();
    const bool client = isClient();
    if (r.sharedVirtualId != 0 && r.sharedVirtualId == self && !client)
        co_return co_await joinOnThisDevice(std::move(r), std::move(email), *account,
                                            std::move(onStep));
    if (client && config_.remoteHostVid && r.sharedVirtualId == *config_.remoteHostVid)
        co_return co_await joinAtOwnHost(std::move(r), std::move(email), *account,
                                         std::move(onStep));
    co_return co_await joinAtOtherAccount(std::move(r), std::move(email), *account,
                                          std::move(onStep));
}

// The room is on this very device: in its own store, or in a member store it holds.
QCoro::Task<QString> ChatService::joinOnThisDevice(RoomRedeem r, QString email, qint64 account,
                                                   JoinStepFn onStep) {
    const qint64 self = ownVid();
    const ThreadPtr t = findThread(r.roomId);
    if (t && !isGuestRoom(r.roomId)) {
        if (!t->isRoom) throw JoinError(_msgInvalidInvite());
        co_await addMemberIn(*this, r.roomId, email, account);
        co_await selectThread(r.roomId);
        // A copy: co_return moves from the lvalue it is handed (the room's own title).
        const QString title = t->title;
        reportAllDone(onStep, title);
        co_return title;
    }
    const std::shared_ptr<ChatService> store = co_await guestStoreHoldingRoom(r.roomId);
    if (!store) throw JoinError(_msgInvalidInvite());
    co_await addMemberIn(*store, r.roomId, email, account);
    QString title;
    if (const auto j = store->threadJson(r.roomId); j && (*j)["title"].is_string())
        title = json::toQString((*j)["title"]);
    if (!guests_.binding(r.roomId)) {
        GuestRoomBinding nb;
        nb.roomId = r.roomId;
        nb.hostVid = self;
        nb.hostName = core_ ? core_->hostname() : QString();
        nb.hostAccount = r.ownerAccount;
        guests_.append(nb);
    }
    if (!title.isEmpty())
        guests_.edit(r.roomId, [&title](GuestRoomBinding& b) { b.title = title; });
    co_await guests_.save();
    reportAllDone(onStep, title);
    guests_.seedShells();
    guests_.ensurePoll();
    co_await selectThread(r.roomId);
    notifyListeners();
    detach(_joinTail(r, ulaForVid(self), {}));
    co_return title;
}

// The room is on the host this client device follows: "/join" there by the room's id.
QCoro::Task<QString> ChatService::joinAtOwnHost(RoomRedeem r, QString email, qint64 account,
                                                JoinStepFn onStep) {
    const QString device = core_ ? core_->hostname() : QString();
    const room_api::HostRequest join = joinRequest("room_id", r.roomId, email, account, device);
    try {
        auto call = remoteCall(join.methodText(), join.target(), join.body);
        co_await std::move(call);
    } catch (const std::exception& e) {
        log(QStringLiteral("join at own host failed: ") + QString::fromUtf8(e.what()));
    }
    co_await mirror_.fetchList();
    if (!r.roomId.isEmpty()) co_await selectThread(r.roomId);
    const ThreadPtr t = findThread(r.roomId);
    reportAllDone(onStep, t ? t->title : QString());
    co_return t ? t->title : QString();
}

// The room is on a device of another account: the peers synchronised, its host found in
// the device list, the binding made, "/join" at the host.
QCoro::Task<QString> ChatService::joinAtOtherAccount(RoomRedeem r, QString email, qint64 account,
                                                     JoinStepFn onStep) {
    report(onStep, JoinStage::host);
    co_await syncPeersBriefly();
    const coordinator::RemoteDevice host = co_await findJoinHost(r, account, onStep);
    report(onStep, JoinStage::host, host.deviceName, true);
    if (!guests_.binding(r.roomId)) {
        GuestRoomBinding nb;
        nb.roomId = r.roomId;
        nb.hostVid = host.virtualId;
        nb.hostName = host.deviceName;
        nb.hostAccount = r.ownerAccount;
        guests_.append(nb);
    } else {
        guests_.edit(r.roomId, [&host, &r](GuestRoomBinding& b) {
            b.hostName = host.deviceName;
            if (r.ownerAccount != 0) b.hostAccount = r.ownerAccount;
        });
    }
    co_await guests_.save();

    const QString dial = ulaForVid(host.virtualId);
    report(onStep, JoinStage::connect);
    const QString device = core_ ? core_->hostname() : QString();
    const room_api::HostRequest join = joinRequest("room_id", r.roomId, email, account, device);
    const std::optional<QString> failed = co_await joinHostWithRetries(r, dial, join, onStep);
    if (failed) {
        log(QStringLiteral("§6bw guest /join failed after retries (binding kept): ") + *failed);
        joinMemberWarning_ =
            inviteText(InviteText::memberWarning, core_ ? core_->language() : AppLang::en);
    }
    report(onStep, JoinStage::connect, {}, true);
    guests_.seedShells();
    guests_.ensurePoll();
    if (!r.roomId.isEmpty()) co_await selectThread(r.roomId);
    notifyListeners();
    detach(_joinTail(r, dial, onStep));
    // A copy: co_return moves from the lvalue it is handed (the shell's own title).
    const ThreadPtr t = findThread(r.roomId);
    const GuestRoomBinding* b = guests_.binding(r.roomId);
    const QString title = t ? t->title : b ? b->title : QString();
    co_return title;
}

// One synchronisation tick, so a host that joined the mesh just now is known; waited for
// at most 5 s.
QCoro::Task<> ChatService::syncPeersBriefly() {
    if (!invites_.coordinator()) co_return;
    auto done = std::make_shared<WakeUp>();
    detach([](const ChatService* svc, InviteCoordinator* c,
              std::shared_ptr<WakeUp> w) -> QCoro::Task<> {
        try {
            co_await c->syncPeersNow();
        } catch (const std::exception& e) {
            // The join goes on with the peers as they were known.
            svc->logFailure(QStringLiteral("join: the peers did not synchronise"), e);
        }
        w->fire();
    }(this, invites_.coordinator(), done));
    auto limit = time_.after(5000, this, [done] { done->fire(); });
    co_await *done;
}

// The room's host in the account's device list, looked for kHostSearchTries times; a
// JoinError when it is not there or this account may not use it.
QCoro::Task<coordinator::RemoteDevice> ChatService::findJoinHost(RoomRedeem r, qint64 account,
                                                                 JoinStepFn onStep) {
    std::optional<coordinator::RemoteDevice> host;
    bool seenWithoutRights = false;
    for (int attempt = 1; attempt <= kHostSearchTries && !host; ++attempt) {
        QList<coordinator::RemoteDevice> devices;
        if (invites_.coordinator())
            devices = co_await invites_.coordinator()->fetchDevices(account);
        for (const auto& d : devices) {
            if (d.virtualId != r.sharedVirtualId || d.dialAddress().isEmpty()) continue;
            if (mayUseAsHost(d)) {
                host = d;
                break;
            }
            seenWithoutRights = true;
        }
        if (host) break;
        report(onStep, JoinStage::host, {}, false,
               QString::number(attempt) + QStringLiteral("/") + QString::number(kHostSearchTries));
        co_await time_.sleep(hostSearchPauseMs(attempt));
    }
    if (!host) {
        const AppLang lang = core_ ? core_->language() : AppLang::en;
        throw JoinError(
            inviteText(seenWithoutRights ? InviteText::noRights : InviteText::hostNotFound, lang));
    }
    co_return *host;
}

// "/join" at the host, kJoinAttempts times; the last failure when none got through.
QCoro::Task<std::optional<QString>> ChatService::joinHostWithRetries(RoomRedeem r, QString dial,
                                                                     room_api::HostRequest join,
                                                                     JoinStepFn onStep) {
    QString lastError;
    bool joined = false;
    for (int attempt = 1; attempt <= kJoinAttempts; ++attempt) {
        try {
            auto call = remoteCall(join.methodText(), join.target(), join.body, dial);
            const Json answer = co_await std::move(call);
            if (answer.is_object() && answer.contains("title") && answer["title"].is_string()) {
                const QString title = json::toQString(answer["title"]);
                if (!title.isEmpty())
                    guests_.edit(r.roomId, [&title](GuestRoomBinding& b) { b.title = title; });
            }
            detach(guests_.save());
            joined = true;
            break;
        } catch (const std::exception& e) {
            lastError = QString::fromUtf8(e.what());
        }
        if (attempt == kJoinAttempts) break;
        report(onStep, JoinStage::connect, {}, false,
               QString::number(attempt) + QStringLiteral("/") + QString::number(kJoinAttempts));
        co_await time_.sleep(joinAttemptPauseMs(attempt));
    }
    if (joined) co_return std::nullopt;
    co_return lastError;
}

QCoro::Task<> ChatService::_joinTail(RoomRedeem r, QString dial, JoinStepFn onStep) {
    report(onStep, JoinStage::thread);
    try {
        const room_api::HostRequest request = room_api::GetThread{r.roomId}.toRequest();
        auto call = remoteCall(request.methodText(), request.target(), std::nullopt, dial);
        const Json j = co_await std::move(call);
        mirror_.applyThread(j);
    } catch (const std::exception& e) {
        log(QStringLiteral("6bz-79 join tail: thread fetch failed, shell kept: ") +
            QString::fromUtf8(e.what()));
    }
    ThreadPtr t = findThread(r.roomId);
    report(onStep, JoinStage::thread, t ? t->title : QString(), true);
    report(onStep, JoinStage::bot);
    const qint64 self = ownVid();
    if (!isClient() && !config_.remoteHostVid && self != 0 && t && !t->hasBot(self)) {
        try {
            co_await attachGuestBot(r.roomId);
        } catch (const std::exception& e) {
            log(QStringLiteral("§13-7.3 게스트 디폴트 봇 등록 실패(수동 가능): ") +
                QString::fromUtf8(e.what()));
        }
    }
    report(onStep, JoinStage::bot, {}, true);
    notifyListeners();
}

}  // namespace vq::app
