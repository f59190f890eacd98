// Members and bots of the rooms this device holds: adding and removing members (a
// removal undoes everything the membership opened), the rooms' bots and the cache of
// rooms this device's own bot serves, the bot a joining device brings, this device's
// bot in a room it joined as a guest, and opening each bot's device to the members.
#include <QDir>
#include <QStandardPaths>
#include <QUrl>

#include <stdexcept>

#include "chat/chat_service.h"
#include "chat/files/share_grants.h"
#include "chat/members/bot_heal.h"
#include "chat/mentions.h"
#include "chat/room_api/room_api.h"
#include "chat/shares/room_shares.h"
#include "chat/shares/share_core.h"
#include "util/json_fields.h"
#include "util/u8.h"

namespace vq::app {

namespace {

inline constexpr Texts kNotAGuestRoom{
    "게스트 방이 아니거나 기기 정보가 없습니다.", "Not a guest room, or device info missing.",
    "ゲストルームではないか、機器情報がありません。", "不是访客房间，或缺少设备信息。",
    "不是訪客房間，或缺少裝置資訊。"};

// The removed member's invite grant at the coordination server, in the background.
QCoro::Task<> releaseInviteGrant(ChatService* service, ChatAppCore* core, qint64 account,
                                 qint64 vid, QString roomId) {
    bool ok = false;
    try {
        ok = co_await core->releaseRoomInviteGrant(account, vid, roomId);
    } catch (const std::exception&) {
        ok = false;
    }
    const QString result = ok ? u8("성공") : u8("실패");
    service->log(u8("§6bz-85: 방 ") + roomId + u8(" 내보내기 — 계정 ") + QString::number(account) +
                 u8(" 방 참여 해제 ") + result);
}

}  // namespace

MemberInviteHooks& ChatService::memberInviteHooks() {
    return memberBots_->invites;
}

QSet<QString> ChatService::failedRoomBinds() const {
    return memberBots_->failedBinds;
}

QCoro::Task<> ChatService::addRoomMember(QString roomId, QString email, qint64 accountId) {
    email = email.trimmed();
    if (email.isEmpty()) co_return;
    const ThreadPtr room = findRoom(roomId);
    if (!room) co_return;
    // The member's account is kept whether or not the member is new; a known member's is
    // written on its own, a new member's with the membership.
    const ThreadChange noteAccount = [email, accountId](ChatThread& r) {
        if (accountId == 0) return;
        const QString key = email.toLower();
        bool set = false;
        for (auto& entry : r.memberAccounts)
            if (entry.first == key) {
                entry.second = accountId;
                set = true;
            }
        if (!set) r.memberAccounts.append({key, accountId});
    };
    if (room->members.contains(email)) {
        if (accountId != 0) {
            auto writing = store_.write(room, noteAccount);
            co_await std::move(writing);
            detach(ensureRoomShareOnJoin(*this, room));
        }
        co_return;
    }
    store_.amend(*room, noteAccount);
    auto editing = store_.edit(room, [email](ChatThread& r) {
        r.members.append(email);
        r.removedMembers.removeAll(email.toLower());
    });
    co_await std::move(editing);
    detach(regrantShareRefs(*this, room));
    detach(ensureRoomShareOnJoin(*this, room));
}

QCoro::Task<bool> ChatService::removeRoomMember(QString roomId, QString email) {
    const ThreadPtr room = findRoom(roomId);
    if (!room) co_return false;
    email = email.trimmed();
    if (email.isEmpty()) co_return false;

    if (isClient()) {
        const room_api::HostRequest request =
            room_api::RemoveMember{roomId, email, selfEmail()}.toRequest();
        const Json answer =
            co_await threadCall(roomId, request.methodText(), request.target(), request.body);
        co_await selectThread(roomId);
        co_return answer.is_object() && json::isTrue(answer, "ok");
    }

    if (looseEmailEq(email, selfEmail())) co_return false;
    if (room->members.size() <= 1) co_return false;
    QString removed;
    for (const QString& m : room->members)
        if (looseEmailEq(m, email)) {
            removed = m;
            break;
        }
    if (removed.isEmpty()) co_return false;

    // What goes with the member, read before anything changes.
    std::optional<qint64> account;
    const RoomAccounts accounts = roomAccounts(*this, *room);
    for (const auto& entry : accounts.accounts)
        if (looseEmailEq(entry.second, email)) {
            account = entry.first;
            break;
        }
    QList<qint64> bots;
    for (const RoomBot& b : room->bots)
        if (looseEmailEq(b.owner, email)) bots << b.vid;

    const QString key = removed.trimmed().toLower();
    auto editing = store_.edit(room, [email, key](ChatThread& r) {
        r.members.removeIf([&](const QString& m) { return looseEmailEq(m, email); });
        r.memberAccounts.removeIf([&](const auto& p) { return p.first == key; });
        if (!r.removedMembers.contains(key)) r.removedMembers.append(key);
    });
    co_await std::move(editing);

    for (const qint64 vid : bots) co_await removeRoomBot(roomId, vid);

    if (account) {
        QString failure;
        try {
            const QList<qint64> gone{*account};
            co_await revokeShareRefs(*this, room, gone);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (!failure.isEmpty())
            log(QStringLiteral("§6bz-74 share ref revoke failed (acct ") +
                QString::number(*account) + QStringLiteral("): ") + failure);
        const qint64 own = ownVid();
        if (own != 0 && core_) detach(releaseInviteGrant(this, core_, *account, own, roomId));
        noteReleasedGrant(*account, roomId);
    }

    detach(ensureRoomShareOnJoin(*this, room));

    const MemberInviteHooks& invites = memberBots_->invites;
    const QStringList codes =
        invites.activeInviteCodes ? invites.activeInviteCodes(roomId) : QStringList();
    for (const QString& code : codes) {
        if (!invites.revokeInvite) break;
        try {
            co_await invites.revokeInvite(roomId, code);
        } catch (const std::exception& e) {
            log(QStringLiteral("§6bz-74 invite revoke failed (") + code + QStringLiteral("): ") +
                QString::fromUtf8(e.what()));
        }
    }

    const QString self = selfEmail();
    QString by;
    if (!self.trimmed().isEmpty()) by = rooms::shortDisplayName(self);
    const QString gone = rooms::shortDisplayName(removed);
    QString notice = u8("ℹ️ ") + by + u8(" 님이 ") + gone + u8(" 님을 방에서 내보냈습니다");
    if (bots.isEmpty())
        notice += u'.';
    else
        notice += u8(" · 기기 ") + QString::number(bots.size()) + u8("대 함께 해제");
    const ThreadPtr t = findRoom(roomId);
    if (t) {
        const ChatMessage note(ChatRole::system, notice, secsNow());
        auto editing = store_.edit(t, [note](ChatThread& r) { r.messages.append(note); });
        co_await std::move(editing);
    }
    log(QStringLiteral("§6bz-74 member removed: room=") + roomId + QStringLiteral(" email=") +
        removed + QStringLiteral(" bots=") + QString::number(bots.size()) +
        QStringLiteral(" account=") + QString::number(account.value_or(0)));
    notifyListeners();
    co_return true;
}

QCoro::Task<> ChatService::addRoomBot(QString roomId, RoomBot bot) {
    const ThreadPtr room = findRoom(roomId);
    if (!room || room->hasBot(bot.vid)) co_return;
    auto editing = store_.edit(room, [bot](ChatThread& r) { r.bots.append(bot); });
    co_await std::move(editing);
    co_await refreshRoomBotCache();
    detach([](ChatService* s) -> QCoro::Task<> { co_await s->ensureRoomTalkChannel(); }(this));
    detach(pushRoomBind(room, bot.vid, true));
    detach([](ChatService* s, ThreadPtr r) -> QCoro::Task<> {
        co_await s->openRoomBotsToMembers(r);
    }(this, room));
}

QCoro::Task<> ChatService::removeRoomBot(QString roomId, qint64 vid) {
    const ThreadPtr room = findThread(roomId);
    if (!room) co_return;
    auto editing = store_.edit(room, [vid](ChatThread& r) {
        r.bots.removeIf([vid](const RoomBot& b) { return b.vid == vid; });
    });
    co_await std::move(editing);
    co_await refreshRoomBotCache();
    detach(pushRoomBind(room, vid, false));
}

QCoro::Task<> ChatService::ensureMemberDeviceBot(QString roomId, QString email, qint64 vid,
                                                 QString deviceName) {
    email = email.trimmed();
    if (email.isEmpty() || vid == 0) co_return;
    const ThreadPtr room = findRoom(roomId);
    if (!room || room->hasBot(vid)) co_return;
    const bool member = std::any_of(room->members.cbegin(), room->members.cend(),
                                    [&](const QString& m) { return looseEmailEq(m, email); });
    if (!member) co_return;
    for (const RoomBot& b : room->bots)
        if (looseEmailEq(b.owner, email)) co_return;
    if (guestStore_ && core_ && looseEmailEq(email, core_->email())) co_return;

    RoomBot bot;
    bot.vid = vid;
    bot.owner = email;
    bot.device = deviceName;
    bot.ai = QStringLiteral("mine");
    if (guestStore_) bot.ai = QStringLiteral("borrow");
    log(QString::fromUtf8("R10 ⑦ room=") + roomId + QStringLiteral(" member=") + email +
        QStringLiteral(" device bot vid=") + QString::number(vid) + QStringLiteral(" name=\"") +
        deviceName + u'"');
    if (!guestStore_) {
        co_await addRoomBot(roomId, bot);
        co_return;
    }
    auto editing = store_.edit(room, [bot](ChatThread& r) { r.bots.append(bot); });
    co_await std::move(editing);
}

QString ChatService::defaultGuestBotFolder(const QString& roomId) {
    // Before the store folder is known: the per-user cache folder, never a shared one.
    QString base = storeDir_;
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
               QStringLiteral("/corvane");
    // An id that could not name a file gets no folder of its own.
    const QString id = isValidThreadId(roomId) ? roomId : QStringLiteral("_invalid");
    return base + QStringLiteral("/room_stage/") + id;
}

QCoro::Task<> ChatService::attachGuestBot(QString roomId) {
    const qint64 own = ownVid();
    if (!guests_.binding(roomId) || own == 0 || !isValidThreadId(roomId))
        throw std::runtime_error(
            textIn(core_ ? core_->language() : AppLang::en, kNotAGuestRoom).toStdString());
    const QString folder = defaultGuestBotFolder(roomId);
    if (!QDir().mkpath(folder)) throw std::runtime_error(("cannot create " + folder).toStdString());
    guests_.edit(roomId, [own](GuestRoomBinding& b) { b.botVid = own; });
    co_await guests_.save();
    room_api::BotChange add;
    add.id = roomId;
    add.vid = own;
    add.ownerEmail = selfEmail();
    add.deviceName = core_ ? core_->hostname() : QString();
    add.aiSource = QStringLiteral("mine");
    const room_api::HostRequest request = add.toRequest();
    co_await threadCall(roomId, request.methodText(), request.target(), request.body);
    co_await mirror_.fetchThread(roomId);
    co_await refreshRoomBotCache();
    notifyListeners();
}

QCoro::Task<> ChatService::detachGuestBot(QString roomId) {
    const qint64 own = ownVid();
    if (own == 0) co_return;
    room_api::BotChange remove;
    remove.id = roomId;
    remove.op = QStringLiteral("remove");
    remove.vid = own;
    const room_api::HostRequest request = remove.toRequest();
    co_await threadCall(roomId, request.methodText(), request.target(), request.body);
    bool changed = false;
    guests_.edit(roomId, [&changed](GuestRoomBinding& b) {
        if (b.botVid == 0) return;
        b.botVid = 0;
        changed = true;
    });
    if (changed) co_await guests_.save();
    co_await mirror_.fetchThread(roomId);
    co_await refreshRoomBotCache();
    notifyListeners();
}

QSet<QString> ChatService::liveRoomBotRooms() const {
    QSet<QString> live;
    const qint64 own = ownVid();
    if (own == 0) return live;
    for (const ThreadPtr& t : store_.all())
        if (t->isRoom && t->hasBot(own)) live.insert(t->id);
    return live;
}

QCoro::Task<> ChatService::refreshRoomBotCache() {
    const QSet<QString> live = liveRoomBotRooms();
    const QStringList& cached = config_.roomBotRooms;
    if (live.size() == cached.size() &&
        std::all_of(live.cbegin(), live.cend(),
                    [&](const QString& id) { return cached.contains(id); }))
        co_return;
    const bool wasEmpty = cached.isEmpty();
    QStringList next;
    for (const ThreadPtr& t : store_.all())
        if (live.contains(t->id)) next << t->id;
    config_.roomBotRooms = next;
    co_await saveConfig();
    if (wasEmpty != next.isEmpty()) co_await serving_.ensureServer();
}

bool ChatService::dispatchAllowedForRoom(const QString& roomId, std::optional<qint64> callerVid,
                                         const std::optional<QList<qint64>>& roomBots,
                                         std::optional<qint64> roomHost) const {
    const qint64 own = ownVid();
    if (own == 0 || roomId.isEmpty()) return false;
    if (callerVid && roomHost && *roomHost != 0 && *roomHost == *callerVid && roomBots &&
        roomBots->contains(own) && aiCallerIsMirror(callerVid))
        return true;
    if (const ThreadPtr t = findThread(roomId)) return t->isRoom && t->hasBot(own);
    return config_.roomBotRooms.contains(roomId);
}

QCoro::Task<int> ChatService::openRoomBotsToMembers(ThreadPtr room) {
    const qint64 ownAccount = core_ ? core_->accountId().value_or(0) : 0;
    const qint64 own = ownVid();
    if (!room || !room->isRoom || ownAccount == 0 || own == 0) co_return 0;
    QList<qint64> others;
    for (const qint64 id : roomAccounts(*this, *room).ids())
        if (id != ownAccount && !others.contains(id)) others << id;
    if (others.isEmpty()) co_return 0;
    ChatShareCore* shares = hooks().shareCore(*this);
    int count = 0;
    const QList<RoomBot> bots = room->bots;
    for (const RoomBot& bot : bots) {
        std::optional<coordinator::RemoteDevice> device;
        if (bot.vid == own) {
            device = core_->ownDevice();
        } else {
            for (const auto& d : core_->devices())
                if (d.virtualId == bot.vid) device = d;
        }
        if (!device || device->sharedFromAccount) continue;
        for (const qint64 account : others) {
            const bool granted =
                std::any_of(device->shares.cbegin(), device->shares.cend(), [&](const auto& g) {
                    return g.granteeAccountId == account && (g.capabilities & (16 | 8)) != 0;
                });
            if (granted) continue;
            const QString who = QStringLiteral("vid=") + QString::number(bot.vid) +
                                QStringLiteral(" account=") + QString::number(account);
            try {
                if (!shares) throw std::runtime_error("no share service on this device");
                const auto token =
                    co_await shares->issueRoomInviteToken(16, bot.vid, ownAccount, room->id);
                if (!token) {
                    log(QStringLiteral("§6bd.16 room bot reach: issue failed ") + who);
                    continue;
                }
                if (!co_await shares->redeemRoomInviteToken(account, *token)) {
                    log(QStringLiteral("§6bd.16 room bot reach: redeem failed ") + who);
                    continue;
                }
                ++count;
                log(QStringLiteral("§6bd.16 room bot reach granted: vid=") +
                    QString::number(bot.vid) + QStringLiteral(" -> account ") +
                    QString::number(account));
            } catch (const std::exception& e) {
                log(QStringLiteral("§6bd.16 room bot reach failed (vid=") +
                    QString::number(bot.vid) + QStringLiteral(", account=") +
                    QString::number(account) + QStringLiteral("): ") + QString::fromUtf8(e.what()));
            }
        }
    }
    co_return count;
}

}  // namespace vq::app
