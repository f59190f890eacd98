// The heal pass: a device whose vid changed (it registered again) finds its bots under
// the old vid and puts itself in their place, in its own rooms directly and in the
// rooms it joined as a guest through the room's host.
#include <QUrl>

#include "chat/chat_seams.h"
#include "chat/members/bot_heal.h"
#include "chat/members/guest_rooms.h"
#include "chat/members/room_members.h"
#include "chat/room_api/room_api.h"
#include "util/app_time.h"

namespace vq::app {

void RoomMembers::ensureHeal() {
    if (ended_) return;
    if (!healTimer_) {
        healTimer_ = time_.every(60'000, context_, [this] {
            hooks_.detach(healStaleBotVids());
            hooks_.detach(retryBinds());
        });
    }
    hooks_.detach(healStaleBotVids());
}

bool RoomMembers::healRunning() const {
    return healTimer_ && healTimer_->isActive();
}

QCoro::Task<> RoomMembers::healStaleBotVids() {
    const qint64 own = hooks_.ownVid();
    ChatAppCore* core = hooks_.core();
    if (own == 0 || hooks_.guestStore() || !core) co_return;
    QList<qint64> online;
    QList<coordinator::RemoteDevice> devices = core->devices();
    if (const auto self = core->ownDevice()) devices.prepend(*self);
    for (const auto& d : devices)
        if (d.lastSeenAgoSecs && *d.lastSeenAgoSecs <= 45) online << d.virtualId;
    const QString name = core->hostname();
    const QString email = hooks_.selfEmail();
    bool ownChanged = false;

    // A copy: the store's list may change while a call is out.
    const QList<ThreadPtr> threads = store_.all();
    for (const ThreadPtr& room : threads) {
        if (!room->isRoom) continue;
        const GuestRoomBinding* binding = guests_.binding(room->id);
        const qint64 lastVid = binding ? binding->botVid : hooks_.config().lastBotVid;
        const BotVidHeal plan =
            planBotVidHeal(room->bots, lastVid, room->botVids, name, email, own, online);
        if (!plan.add && !plan.stale) continue;
        QString staleText = QStringLiteral("-");
        if (plan.stale) staleText = QString::number(*plan.stale);

        if (!binding) {
            if (hooks_.isClient()) continue;
            QString ai = QStringLiteral("mine");
            if (plan.stale) {
                for (const RoomBot& b : room->bots)
                    if (b.vid == *plan.stale) {
                        ai = b.ai;
                        break;
                    }
            }
            auto writing = store_.write(room, [&plan, own, email, name, ai](ChatThread& r) {
                if (plan.stale)
                    r.bots.removeIf([&](const RoomBot& b) { return b.vid == *plan.stale; });
                if (plan.add && !r.hasBot(own)) r.bots.append(RoomBot{own, email, name, ai});
            });
            co_await std::move(writing);
            hooks_.log(QString::fromUtf8("§13-11 봇 vid 복구(내 방 ") + room->id +
                       QStringLiteral("): ") + staleText + QString::fromUtf8(" → ") +
                       QString::number(own));
            ownChanged = true;
            continue;
        }

        if (binding->botVid == 0) continue;
        const qint64 now = time_.nowSecs();
        const auto last = healAttempts_.constFind(room->id);
        if (last != healAttempts_.constEnd() && now - *last < 60) continue;
        healAttempts_.insert(room->id, now);
        const QString roomId = room->id;
        try {
            if (plan.add) {
                room_api::BotChange add;
                add.id = roomId;
                add.vid = own;
                add.ownerEmail = email;
                add.deviceName = name;
                add.aiSource = QStringLiteral("mine");
                const room_api::HostRequest r = add.toRequest();
                auto call = hooks_.threadCall(roomId, r.methodText(), r.target(), r.body);
                co_await std::move(call);
            }
            if (plan.stale) {
                room_api::BotChange remove;
                remove.id = roomId;
                remove.op = QStringLiteral("remove");
                remove.vid = *plan.stale;
                const room_api::HostRequest r = remove.toRequest();
                auto call = hooks_.threadCall(roomId, r.methodText(), r.target(), r.body);
                co_await std::move(call);
            }
            guests_.edit(roomId, [own](GuestRoomBinding& b) { b.botVid = own; });
            co_await guests_.save();
            // The room's bots as its host lists them now: no news of its own.
            if (const ThreadPtr t = store_.find(roomId); t && !t->botVids.contains(own))
                store_.amend(*t, [own](ChatThread& r) { r.botVids.append(own); });
            hooks_.log(QString::fromUtf8("§13-11 게스트 방 봇 재등록(") + roomId +
                       QStringLiteral("): ") + staleText + QString::fromUtf8(" → ") +
                       QString::number(own));
        } catch (const std::exception& e) {
            hooks_.log(QString::fromUtf8("§13-11 게스트 방 봇 재등록 실패(") + roomId +
                       QStringLiteral("): ") + QString::fromUtf8(e.what()));
        }
    }

    if (hooks_.config().lastBotVid != own) {
        auto saving = hooks_.editConfig([own](ChatConfig& c) { c.lastBotVid = own; });
        co_await std::move(saving);
    }
    if (ownChanged) {
        co_await refreshBotCache();
        hooks_.changed();
    }
}

}  // namespace vq::app
