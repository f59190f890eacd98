// Joining a room from its invitation, on the joining device (RoomJoin, join.h), and
// the host's side of joins.
//
// Flow of a join (redeem):
//   1. the key out of what was pasted; a coordinator token needs the account
//   2. the coordination server redeems a token or an eight-digit code (the answer names
//      the room, its host device and its owner); then redeemed():
//        - the room is on this device (or one of its member stores): the member is added
//        - the room is on this client's own host: "/join" there with the room id
//        - the room is on a device of another account: the host is searched in the
//          device list (15 tries), the binding made, "/join" at the host (5 attempts),
//          and tail() fetches the room and attaches this device's bot afterwards
//   3. any other key is redeemed from a host's own list ("/join" with the key)
// Every stage is reported to onStep as it begins, retries and ends.
#include <QUrl>

#include "chat/members/join.h"

#include "chat/chat_seams.h"
#include "chat/members/guest_rooms.h"
#include "chat/members/room_invites.h"
#include "chat/mirror/host_mirror.h"
#include "chat/room_api/room_api.h"
#include "chat/wake_up.h"
#include "util/app_time.h"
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

RoomJoin::RoomJoin(RoomStore& store, GuestRooms& guests, HostMirror& mirror, RoomInvites& invites,
                   AppTime& time, QObject* context, JoinHooks hooks)
    : store_(store),
      guests_(guests),
      mirror_(mirror),
      invites_(invites),
      time_(time),
      context_(context),
      hooks_(std::move(hooks)) {}

AppLang RoomJoin::language() const {
    const ChatAppCore* core = hooks_.core();
    return core ? core->language() : AppLang::en;
}

QCoro::Task<QString> RoomJoin::redeem(QString text, JoinStepFn onStep) {
    memberWarning_.reset();
    report(onStep, JoinStage::code);
    const ChatAppCore* core = hooks_.core();
    const QString key = extractInviteKey(text);
    if (key.isEmpty()) throw JoinError(inviteText(InviteText::emptyKey, language()));
    const QString email = core ? core->email() : QString();
    const std::optional<qint64> account = core ? core->accountId() : std::nullopt;

    if (isCoordinatorToken(key)) {
        if (!account) throw JoinError(inviteText(InviteText::loginRequired, language()));
        std::optional<RoomRedeem> r;
        if (invites_.coordinator())
            r = co_await invites_.coordinator()->redeemRoomInviteToken(*account, key);
        if (!r) throw JoinError(inviteText(InviteText::invalidInvite, language()));
        co_return co_await redeemed(*r, email, onStep);
    }
    if (isCoordinatorCode(key) && account && invites_.coordinator()) {
        auto redeeming = invites_.coordinator()->redeemRoomInviteCode(key, *account);
        const std::optional<RoomRedeem> r = co_await std::move(redeeming);
        if (r) co_return co_await redeemed(*r, email, onStep);
        // The host may still hold the code in its own list.
    }

    if (hooks_.isClient())
        co_return co_await redeemAtHost(key, email, account.value_or(0), std::move(onStep));

    const auto joined = hooks_.redeemLocal(key, email);
    if (!joined) throw JoinError(inviteText(InviteText::invalidInvite, language()));
    hooks_.setCurrent(joined->first);
    hooks_.changed();
    co_return joined->second;
}

// A key redeemed from the followed host's own list.
QCoro::Task<QString> RoomJoin::redeemAtHost(QString key, QString email, qint64 account,
                                            JoinStepFn onStep) {
    room_api::JoinReply joined;
    // The body in a named local: a temporary in a co_await expression would be
    // destroyed twice, and this one shares its text with the device's own name.
    const ChatAppCore* core = hooks_.core();
    const QString device = core ? core->hostname() : QString();
    const room_api::HostRequest join = joinRequest("key", key, email, account, device);
    try {
        auto call = hooks_.call(join.methodText(), join.target(), join.body, std::nullopt);
        const Json answer = co_await std::move(call);
        joined = room_api::JoinReply::fromJson(answer);
    } catch (const std::exception&) {
        // The call failed, or its answer names no room.
        throw JoinError(inviteText(InviteText::invalidInvite, language()));
    }
    const QString id = joined.roomId;
    const QString title = joined.title;
    report(onStep, JoinStage::code, inviteText(InviteText::codeOk, language()), true);
    report(onStep, JoinStage::host, hooks_.followedHostName(), true);
    report(onStep, JoinStage::connect, {}, true);
    report(onStep, JoinStage::thread);
    co_await mirror_.fetchList();
    co_await hooks_.select(id);
    report(onStep, JoinStage::thread, title, true);
    report(onStep, JoinStage::bot, {}, true);
    co_return title;
}

QCoro::Task<QString> RoomJoin::redeemed(RoomRedeem r, QString email, JoinStepFn onStep) {
    const ChatAppCore* core = hooks_.core();
    const std::optional<qint64> account = core ? core->accountId() : std::nullopt;
    if (!account) throw JoinError(inviteText(InviteText::loginRequired, language()));
    report(onStep, JoinStage::code, inviteText(InviteText::codeOk, language()), true);
    const qint64 self = core->vid().value_or(0);
    const bool client = hooks_.isClient();
    const std::optional<qint64> followed = hooks_.followedHostVid();
    if (r.sharedVirtualId != 0 && r.sharedVirtualId == self && !client)
        co_return co_await onThisDevice(std::move(r), std::move(email), *account,
                                        std::move(onStep));
    if (client && followed && r.sharedVirtualId == *followed)
        co_return co_await atOwnHost(std::move(r), std::move(email), *account, std::move(onStep));
    co_return co_await atOtherAccount(std::move(r), std::move(email), *account, std::move(onStep));
}

// The room is on this very device: in its own store, or in a member store it holds.
QCoro::Task<QString> RoomJoin::onThisDevice(RoomRedeem r, QString email, qint64 account,
                                            JoinStepFn onStep) {
    const ChatAppCore* core = hooks_.core();
    const qint64 self = core ? core->vid().value_or(0) : 0;
    const ThreadPtr t = store_.find(r.roomId);
    if (t && !guests_.binding(r.roomId)) {
        if (!t->isRoom) throw JoinError(inviteText(InviteText::invalidInvite, language()));
        co_await hooks_.addMember(r.roomId, email, account);
        co_await hooks_.select(r.roomId);
        // A copy: co_return moves from the lvalue it is handed (the room's own title).
        const QString title = t->title;
        reportAllDone(onStep, title);
        co_return title;
    }
    const std::optional<QString> held =
        co_await hooks_.addMemberHeld(r.roomId, email, account, r.ownerAccount);
    if (!held) throw JoinError(inviteText(InviteText::invalidInvite, language()));
    const QString title = *held;
    if (!guests_.binding(r.roomId)) {
        GuestRoomBinding nb;
        nb.roomId = r.roomId;
        nb.hostVid = self;
        nb.hostName = core ? core->hostname() : QString();
        nb.hostAccount = r.ownerAccount;
        guests_.append(nb);
    }
    if (!title.isEmpty())
        guests_.edit(r.roomId, [&title](GuestRoomBinding& b) { b.title = title; });
    co_await guests_.save();
    reportAllDone(onStep, title);
    guests_.seedShells();
    guests_.ensurePoll();
    co_await hooks_.select(r.roomId);
    hooks_.changed();
    hooks_.detach(tail(r, ulaForVid(self), {}));
    co_return title;
}

// The room is on the host this client device follows: "/join" there by the room's id.
QCoro::Task<QString> RoomJoin::atOwnHost(RoomRedeem r, QString email, qint64 account,
                                         JoinStepFn onStep) {
    const ChatAppCore* core = hooks_.core();
    const QString device = core ? core->hostname() : QString();
    const room_api::HostRequest join = joinRequest("room_id", r.roomId, email, account, device);
    try {
        auto call = hooks_.call(join.methodText(), join.target(), join.body, std::nullopt);
        co_await std::move(call);
    } catch (const std::exception& e) {
        hooks_.log(QStringLiteral("join at own host failed: ") + QString::fromUtf8(e.what()));
    }
    co_await mirror_.fetchList();
    if (!r.roomId.isEmpty()) co_await hooks_.select(r.roomId);
    const ThreadPtr t = store_.find(r.roomId);
    reportAllDone(onStep, t ? t->title : QString());
    co_return t ? t->title : QString();
}

// The room is on a device of another account: the peers synchronised, its host found in
// the device list, the binding made, "/join" at the host.
QCoro::Task<QString> RoomJoin::atOtherAccount(RoomRedeem r, QString email, qint64 account,
                                              JoinStepFn onStep) {
    report(onStep, JoinStage::host);
    co_await syncPeersBriefly();
    const coordinator::RemoteDevice host = co_await findHost(r, account, onStep);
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
    const ChatAppCore* core = hooks_.core();
    const QString device = core ? core->hostname() : QString();
    const room_api::HostRequest join = joinRequest("room_id", r.roomId, email, account, device);
    const std::optional<QString> failed = co_await joinWithRetries(r, dial, join, onStep);
    if (failed) {
        hooks_.log(QStringLiteral("§6bw guest /join failed after retries (binding kept): ") +
                   *failed);
        memberWarning_ = inviteText(InviteText::memberWarning, language());
    }
    report(onStep, JoinStage::connect, {}, true);
    guests_.seedShells();
    guests_.ensurePoll();
    if (!r.roomId.isEmpty()) co_await hooks_.select(r.roomId);
    hooks_.changed();
    hooks_.detach(tail(r, dial, onStep));
    // A copy: co_return moves from the lvalue it is handed (the shell's own title).
    const ThreadPtr t = store_.find(r.roomId);
    const GuestRoomBinding* b = guests_.binding(r.roomId);
    const QString title = t ? t->title : b ? b->title : QString();
    co_return title;
}

// One synchronisation tick, so a host that joined the mesh just now is known; waited for
// at most 5 s.
QCoro::Task<> RoomJoin::syncPeersBriefly() {
    if (!invites_.coordinator()) co_return;
    auto done = std::make_shared<WakeUp>();
    hooks_.detach([](const JoinHooks* hooks, InviteCoordinator* c,
                     std::shared_ptr<WakeUp> w) -> QCoro::Task<> {
        try {
            co_await c->syncPeersNow();
        } catch (const std::exception& e) {
            // The join goes on with the peers as they were known.
            hooks->logFailure(QStringLiteral("join: the peers did not synchronise: ") +
                              QString::fromUtf8(e.what()));
        }
        w->fire();
    }(&hooks_, invites_.coordinator(), done));
    auto limit = time_.after(5000, context_, [done] { done->fire(); });
    co_await *done;
}

// The room's host in the account's device list, looked for kHostSearchTries times; a
// JoinError when it is not there or this account may not use it.
QCoro::Task<coordinator::RemoteDevice> RoomJoin::findHost(RoomRedeem r, qint64 account,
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
    if (!host)
        throw JoinError(inviteText(
            seenWithoutRights ? InviteText::noRights : InviteText::hostNotFound, language()));
    co_return *host;
}

// "/join" at the host, kJoinAttempts times; the last failure when none got through.
QCoro::Task<std::optional<QString>> RoomJoin::joinWithRetries(RoomRedeem r, QString dial,
                                                              room_api::HostRequest join,
                                                              JoinStepFn onStep) {
    QString lastError;
    bool joined = false;
    for (int attempt = 1; attempt <= kJoinAttempts; ++attempt) {
        try {
            auto call = hooks_.call(join.methodText(), join.target(), join.body, dial);
            const Json answer = co_await std::move(call);
            const QString title = room_api::JoinReply::titleOf(answer);
            if (!title.isEmpty())
                guests_.edit(r.roomId, [&title](GuestRoomBinding& b) { b.title = title; });
            hooks_.detach(guests_.save());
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

// After the join: the room fetched from its host, then this device's bot attached.
QCoro::Task<> RoomJoin::tail(RoomRedeem r, QString dial, JoinStepFn onStep) {
    report(onStep, JoinStage::thread);
    try {
        const room_api::HostRequest request = room_api::GetThread{r.roomId}.toRequest();
        auto call = hooks_.call(request.methodText(), request.target(), std::nullopt, dial);
        const Json j = co_await std::move(call);
        mirror_.applyThread(j);
    } catch (const std::exception& e) {
        hooks_.log(QStringLiteral("6bz-79 join tail: thread fetch failed, shell kept: ") +
                   QString::fromUtf8(e.what()));
    }
    ThreadPtr t = store_.find(r.roomId);
    report(onStep, JoinStage::thread, t ? t->title : QString(), true);
    report(onStep, JoinStage::bot);
    const ChatAppCore* core = hooks_.core();
    const qint64 self = core ? core->vid().value_or(0) : 0;
    if (!hooks_.isClient() && !hooks_.followedHostVid() && self != 0 && t && !t->hasBot(self)) {
        try {
            co_await hooks_.attachGuestBot(r.roomId);
        } catch (const std::exception& e) {
            hooks_.log(QStringLiteral("§13-7.3 게스트 디폴트 봇 등록 실패(수동 가능): ") +
                       QString::fromUtf8(e.what()));
        }
    }
    report(onStep, JoinStage::bot, {}, true);
    hooks_.changed();
}

std::optional<QString> RoomJoin::takeMemberWarning() {
    auto out = std::move(memberWarning_);
    memberWarning_.reset();
    return out;
}

QCoro::Task<bool> RoomJoin::refreshDevices() {
    const qint64 now = time_.monotonicMs();
    ChatAppCore* core = hooks_.core();
    if (!core || (refreshAtMs_ && now - *refreshAtMs_ < kJoinRefreshGapMs)) co_return false;
    refreshAtMs_ = now;
    co_return co_await core->refreshDevices();
}

}  // namespace vq::app
