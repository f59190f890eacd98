// Members and bots of the rooms this device holds: adding and removing members (a
// removal undoes everything the membership opened), the rooms' bots and the cache of
// rooms this device's own bot serves, the bot a joining device brings, this device's
// bot in a room it joined as a guest, and opening each bot's device to the members.
#include <QDir>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <stdexcept>

#include "chat/members/room_members.h"

#include "chat/chat_seams.h"
#include "chat/members/bot_heal.h"
#include "chat/members/guest_rooms.h"
#include "chat/mentions.h"
#include "chat/mirror/host_mirror.h"
#include "chat/room_api/room_api.h"
#include "chat/shares/share_core.h"
#include "util/app_time.h"
#include "util/json_fields.h"
#include "util/u8.h"

namespace vq::app {

namespace {

inline constexpr Texts kNotAGuestRoom{
    "게스트 방이 아니거나 기기 정보가 없습니다.", "Not a guest room, or device info missing.",
    "ゲストルームではないか、機器情報がありません。", "不是访客房间，或缺少设备信息。",
    "不是訪客房間，或缺少裝置資訊。"};

// The removed member's invite grant at the coordination server, in the background.
QCoro::Task<> releaseInviteGrant(std::function<void(const QString&)> log, ChatAppCore* core,
                                 qint64 account, qint64 vid, QString roomId) {
    bool ok = false;
    try {
        ok = co_await core->releaseRoomInviteGrant(account, vid, roomId);
    } catch (const std::exception&) {
        ok = false;
    }
    const QString result = ok ? u8("성공") : u8("실패");
    log(u8("§6bz-85: 방 ") + roomId + u8(" 내보내기 — 계정 ") + QString::number(account) +
        u8(" 방 참여 해제 ") + result);
}

}  // namespace

RoomMembers::RoomMembers(RoomStore& store, GuestRooms& guests, HostMirror& mirror,
                         const CallAbort& calls, AppTime& time, QObject* context, MemberHooks hooks)
    : store_(store),
      guests_(guests),
      mirror_(mirror),
      calls_(calls),
      time_(time),
      context_(context),
      hooks_(std::move(hooks)) {}

RoomMembers::~RoomMembers() = default;

ThreadPtr RoomMembers::findRoom(const QString& id) const {
    ThreadPtr t = store_.find(id);
    return t && t->isRoom ? t : nullptr;
}

void RoomMembers::clear() {
    healTimer_.reset();
    healAttempts_.clear();
    failedBinds_.clear();
}

void RoomMembers::end() {
    ended_ = true;
    healTimer_.reset();
}

QCoro::Task<> RoomMembers::add(QString roomId, QString email, qint64 accountId) {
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
            hooks_.detach(hooks_.shareOnJoin(room));
        }
        co_return;
    }
    store_.amend(*room, noteAccount);
    auto editing = store_.edit(room, [email](ChatThread& r) {
        r.members.append(email);
        r.removedMembers.removeAll(email.toLower());
    });
    co_await std::move(editing);
    hooks_.detach(hooks_.regrantShareRefs(room));
    hooks_.detach(hooks_.shareOnJoin(room));
}

QCoro::Task<bool> RoomMembers::remove(QString roomId, QString email) {
    const ThreadPtr room = findRoom(roomId);
    if (!room) co_return false;
    email = email.trimmed();
    if (email.isEmpty()) co_return false;

    if (hooks_.isClient()) {
        const room_api::HostRequest request =
            room_api::RemoveMember{roomId, email, hooks_.selfEmail()}.toRequest();
        auto call = hooks_.threadCall(roomId, request.methodText(), request.target(), request.body);
        const Json answer = co_await std::move(call);
        co_await hooks_.select(roomId);
        co_return answer.is_object() && json::isTrue(answer, "ok");
    }

    if (looseEmailEq(email, hooks_.selfEmail())) co_return false;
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
    const RoomAccounts accounts = hooks_.accounts(*room);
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

    for (const qint64 vid : bots) co_await removeBot(roomId, vid);

    if (account) {
        QString failure;
        try {
            const QList<qint64> gone{*account};
            auto revoking = hooks_.revokeShareRefs(room, gone);
            co_await std::move(revoking);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (!failure.isEmpty())
            hooks_.log(QStringLiteral("§6bz-74 share ref revoke failed (acct ") +
                       QString::number(*account) + QStringLiteral("): ") + failure);
        const qint64 own = hooks_.ownVid();
        if (ChatAppCore* core = hooks_.core(); own != 0 && core)
            hooks_.detach(releaseInviteGrant(hooks_.log, core, *account, own, roomId));
        noteReleasedGrant(*account, roomId);
    }

    hooks_.detach(hooks_.shareOnJoin(room));

    const MemberInviteHooks& invites = invites_;
    const QStringList codes =
        invites.activeInviteCodes ? invites.activeInviteCodes(roomId) : QStringList();
    for (const QString& code : codes) {
        if (!invites.revokeInvite) break;
        try {
            co_await invites.revokeInvite(roomId, code);
        } catch (const std::exception& e) {
            hooks_.log(QStringLiteral("§6bz-74 invite revoke failed (") + code +
                       QStringLiteral("): ") + QString::fromUtf8(e.what()));
        }
    }

    const QString self = hooks_.selfEmail();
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
        const ChatMessage note(ChatRole::system, notice, time_.nowSecs());
        auto editing = store_.edit(t, [note](ChatThread& r) { r.messages.append(note); });
        co_await std::move(editing);
    }
    hooks_.log(QStringLiteral("§6bz-74 member removed: room=") + roomId +
               QStringLiteral(" email=") + removed + QStringLiteral(" bots=") +
               QString::number(bots.size()) + QStringLiteral(" account=") +
               QString::number(account.value_or(0)));
    hooks_.changed();
    co_return true;
}

QCoro::Task<> RoomMembers::addBot(QString roomId, RoomBot bot) {
    const ThreadPtr room = findRoom(roomId);
    if (!room || room->hasBot(bot.vid)) co_return;
    auto editing = store_.edit(room, [bot](ChatThread& r) { r.bots.append(bot); });
    co_await std::move(editing);
    co_await refreshBotCache();
    hooks_.detach(hooks_.ensureTalkChannel());
    hooks_.detach(pushBind(room, bot.vid, true));
    hooks_.detach([](RoomMembers* m, ThreadPtr r) -> QCoro::Task<> {
        co_await m->openBotsToMembers(r);
    }(this, room));
}

QCoro::Task<> RoomMembers::removeBot(QString roomId, qint64 vid) {
    const ThreadPtr room = store_.find(roomId);
    if (!room) co_return;
    auto editing = store_.edit(room, [vid](ChatThread& r) {
        r.bots.removeIf([vid](const RoomBot& b) { return b.vid == vid; });
    });
    co_await std::move(editing);
    co_await refreshBotCache();
    hooks_.detach(pushBind(room, vid, false));
}

QCoro::Task<> RoomMembers::ensureDeviceBot(QString roomId, QString email, qint64 vid,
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
    const bool guestStore = hooks_.guestStore();
    const ChatAppCore* core = hooks_.core();
    if (guestStore && core && looseEmailEq(email, core->email())) co_return;

    RoomBot bot;
    bot.vid = vid;
    bot.owner = email;
    bot.device = deviceName;
    bot.ai = QStringLiteral("mine");
    if (guestStore) bot.ai = QStringLiteral("borrow");
    hooks_.log(QString::fromUtf8("R10 ⑦ room=") + roomId + QStringLiteral(" member=") + email +
               QStringLiteral(" device bot vid=") + QString::number(vid) +
               QStringLiteral(" name=\"") + deviceName + u'"');
    if (!guestStore) {
        co_await addBot(roomId, bot);
        co_return;
    }
    auto editing = store_.edit(room, [bot](ChatThread& r) { r.bots.append(bot); });
    co_await std::move(editing);
}

QString RoomMembers::guestBotFolder(const QString& roomId) const {
    // Before the store folder is known: the per-user cache folder, never a shared one.
    QString base = hooks_.knownStoreDir();
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
               QStringLiteral("/corvane");
    // An id that could not name a file gets no folder of its own.
    const QString id = isValidThreadId(roomId) ? roomId : QStringLiteral("_invalid");
    return base + QStringLiteral("/room_stage/") + id;
}

QCoro::Task<> RoomMembers::attachGuestBot(QString roomId) {
    const qint64 own = hooks_.ownVid();
    ChatAppCore* core = hooks_.core();
    if (!guests_.binding(roomId) || own == 0 || !isValidThreadId(roomId))
        throw std::runtime_error(
            textIn(core ? core->language() : AppLang::en, kNotAGuestRoom).toStdString());
    const QString folder = guestBotFolder(roomId);
    if (!QDir().mkpath(folder)) throw std::runtime_error(("cannot create " + folder).toStdString());
    guests_.edit(roomId, [own](GuestRoomBinding& b) { b.botVid = own; });
    co_await guests_.save();
    room_api::BotChange add;
    add.id = roomId;
    add.vid = own;
    add.ownerEmail = hooks_.selfEmail();
    add.deviceName = core ? core->hostname() : QString();
    add.aiSource = QStringLiteral("mine");
    const room_api::HostRequest request = add.toRequest();
    auto call = hooks_.threadCall(roomId, request.methodText(), request.target(), request.body);
    co_await std::move(call);
    co_await mirror_.fetchThread(roomId);
    co_await refreshBotCache();
    hooks_.changed();
}

QCoro::Task<> RoomMembers::detachGuestBot(QString roomId) {
    const qint64 own = hooks_.ownVid();
    if (own == 0) co_return;
    room_api::BotChange remove;
    remove.id = roomId;
    remove.op = QStringLiteral("remove");
    remove.vid = own;
    const room_api::HostRequest request = remove.toRequest();
    auto call = hooks_.threadCall(roomId, request.methodText(), request.target(), request.body);
    co_await std::move(call);
    bool changed = false;
    guests_.edit(roomId, [&changed](GuestRoomBinding& b) {
        if (b.botVid == 0) return;
        b.botVid = 0;
        changed = true;
    });
    if (changed) co_await guests_.save();
    co_await mirror_.fetchThread(roomId);
    co_await refreshBotCache();
    hooks_.changed();
}

QSet<QString> RoomMembers::liveBotRooms() const {
    QSet<QString> live;
    const qint64 own = hooks_.ownVid();
    if (own == 0) return live;
    for (const ThreadPtr& t : store_.all())
        if (t->isRoom && t->hasBot(own)) live.insert(t->id);
    return live;
}

QCoro::Task<> RoomMembers::refreshBotCache() {
    const QSet<QString> live = liveBotRooms();
    const QStringList& cached = hooks_.config().roomBotRooms;
    if (live.size() == cached.size() &&
        std::all_of(live.cbegin(), live.cend(),
                    [&](const QString& id) { return cached.contains(id); }))
        co_return;
    const bool wasEmpty = cached.isEmpty();
    QStringList next;
    for (const ThreadPtr& t : store_.all())
        if (live.contains(t->id)) next << t->id;
    auto saving = hooks_.editConfig([&next](ChatConfig& c) { c.roomBotRooms = next; });
    co_await std::move(saving);
    if (wasEmpty != next.isEmpty()) co_await hooks_.ensureServer();
}

bool RoomMembers::dispatchAllowed(const QString& roomId, std::optional<qint64> callerVid,
                                  const std::optional<QList<qint64>>& roomBots,
                                  std::optional<qint64> roomHost) const {
    const qint64 own = hooks_.ownVid();
    if (own == 0 || roomId.isEmpty()) return false;
    if (callerVid && roomHost && *roomHost != 0 && *roomHost == *callerVid && roomBots &&
        roomBots->contains(own) && hooks_.callerIsMirror(callerVid))
        return true;
    if (const ThreadPtr t = store_.find(roomId)) return t->isRoom && t->hasBot(own);
    return hooks_.config().roomBotRooms.contains(roomId);
}

QCoro::Task<int> RoomMembers::openBotsToMembers(ThreadPtr room) {
    ChatAppCore* core = hooks_.core();
    const qint64 ownAccount = core ? core->accountId().value_or(0) : 0;
    const qint64 own = hooks_.ownVid();
    if (!room || !room->isRoom || ownAccount == 0 || own == 0) co_return 0;
    QList<qint64> others;
    for (const qint64 id : hooks_.accounts(*room).ids())
        if (id != ownAccount && !others.contains(id)) others << id;
    if (others.isEmpty()) co_return 0;
    ChatShareCore* shares = hooks_.shareCore();
    int count = 0;
    const QList<RoomBot> bots = room->bots;
    for (const RoomBot& bot : bots) {
        std::optional<coordinator::RemoteDevice> device;
        if (bot.vid == own) {
            device = core->ownDevice();
        } else {
            for (const auto& d : core->devices())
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
                    hooks_.log(QStringLiteral("§6bd.16 room bot reach: issue failed ") + who);
                    continue;
                }
                if (!co_await shares->redeemRoomInviteToken(account, *token)) {
                    hooks_.log(QStringLiteral("§6bd.16 room bot reach: redeem failed ") + who);
                    continue;
                }
                ++count;
                hooks_.log(QStringLiteral("§6bd.16 room bot reach granted: vid=") +
                           QString::number(bot.vid) + QStringLiteral(" -> account ") +
                           QString::number(account));
            } catch (const std::exception& e) {
                hooks_.log(QStringLiteral("§6bd.16 room bot reach failed (vid=") +
                           QString::number(bot.vid) + QStringLiteral(", account=") +
                           QString::number(account) + QStringLiteral("): ") +
                           QString::fromUtf8(e.what()));
            }
        }
    }
    co_return count;
}

void RoomMembers::noteReleasedGrant(qint64 account, const QString& roomId) {
    releasedGrants_.insert({account, roomId});
}

bool RoomMembers::grantReleased(qint64 account, const QString& roomId, bool stillListed) {
    const QPair<qint64, QString> key{account, roomId};
    if (!stillListed) releasedGrants_.remove(key);
    return releasedGrants_.contains(key);
}

}  // namespace vq::app
