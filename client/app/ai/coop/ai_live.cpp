// Live AI marks, proposals and the stop of a room.
#include <QNetworkReply>

#include "ai/coop/ai_coop.h"
#include "ai/coop/coop_text.h"
#include "ai/turn/ai_turns.h"
#include "ai/turn/prompt_parts.h"
#include "ai/turn/text_util.h"
#include "chat/room_api/room_api.h"
#include "util/app_time.h"

namespace vq::app {

using turn_text::u8;

// ---- live marks

bool AiCoop::pruneAiLive(const QString& roomId, qint64 now) {
    auto& all = rooms_.liveMarks();
    auto it = all.find(roomId);
    if (it == all.end()) return false;
    bool removed = false;
    for (auto m = it->begin(); m != it->end();) {
        if (now - m->beat > kLiveStaleSecs) {
            m = it->erase(m);
            removed = true;
        } else {
            ++m;
        }
    }
    if (it->isEmpty()) all.erase(it);
    return removed;
}

void AiCoop::startAiLiveTimer() {
    if (liveTimer_) return;
    liveTimer_ = time_.every(kLivePruneMs, this, [this] {
        auto& all = rooms_.liveMarks();
        if (all.isEmpty()) {
            liveTimer_.reset();
            return;
        }
        const qint64 now = rooms_.now();
        for (const QString& room : all.keys())
            if (pruneAiLive(room, now)) bumpRoom(room);
        if (all.isEmpty()) liveTimer_.reset();
    });
}

void AiCoop::noteAiLive(const QString& roomId, const QString& email, bool on, qint64 vid, bool bg,
                        const QString& device, std::optional<int> gen, const QString& label,
                        const QString& tag) {
    ThreadPtr room = rooms_.thread(roomId);
    const QString e = normEmail(email);
    if (!room || !room->isRoom || e.isEmpty()) return;
    if (on && gen && *gen != liveGenOf(roomId)) return;  // a beat from before a stop
    const QString key = AiLiveMark::markKey(e, vid, tag);
    const qint64 now = rooms_.now();
    bool changed = pruneAiLive(roomId, now);
    auto& marks = rooms_.liveMarks()[roomId];
    const QString shown = label.isEmpty() ? humanAiLabel(e) : label;
    const QString dev = device.trimmed();
    if (on) {
        auto it = marks.find(key);
        if (it != marks.end() && it->label == shown && it->device == dev) {
            it->beat = now;
        } else {
            AiLiveMark m;
            m.engine = e;
            m.vid = vid;
            m.device = dev;
            m.tag = tag;
            m.label = shown;
            m.flag = bg;
            m.firstSeen = it != marks.end() ? it->firstSeen : now;
            m.beat = now;
            marks.insert(key, m);
            changed = true;
            startAiLiveTimer();
        }
    } else if (marks.remove(key) > 0) {
        changed = true;
    }
    if (marks.isEmpty()) rooms_.liveMarks().remove(roomId);
    if (changed) rooms_.store().editUnsaved(*room);
}

QList<AiLiveMark> AiCoop::aiLiveIn(const QString& roomId) {
    if (pruneAiLive(roomId, rooms_.now())) bumpRoom(roomId);
    return rooms_.liveMarksIn(roomId);
}

void AiCoop::foldAiLiveOnStop(const QString& roomId) {
    liveGen_[roomId] = liveGenOf(roomId) + 1;
    auto& all = rooms_.liveMarks();
    auto it = all.find(roomId);
    if (it == all.end()) return;
    bool removed = false;
    for (auto m = it->begin(); m != it->end();) {
        if (!m->flag) {
            m = it->erase(m);
            removed = true;
        } else {
            ++m;
        }
    }
    if (it->isEmpty()) all.erase(it);
    if (removed) bumpRoom(roomId);
}

std::optional<QString> AiCoop::acceptAiLiveBeat(const QString& roomId, const QString& cid,
                                                const QString& dev, const QString& email,
                                                const QString& job, qint64 vid, bool live,
                                                const QString& order, qint64 lvid,
                                                const QString& jobLabel) {
    ThreadPtr room = rooms_.thread(roomId);
    if (!room || !room->isRoom) return QStringLiteral("no such room");
    const QString e = normEmail(email);
    auto isMember = [&] {
        for (const QString& m : room->members)
            if (normEmail(m) == e) return true;
        for (const RoomBot& b : room->bots)
            if (normEmail(b.owner) == e) return true;
        return false;
    };
    const RoomBot* bot = nullptr;
    if (vid != 0)
        for (const RoomBot& b : room->bots)
            if (b.vid == vid) bot = &b;
    const qint64 markVid = lvid ? lvid : vid;
    auto deviceOf = [&](bool withBot) {
        if (!dev.trimmed().isEmpty()) return dev.trimmed();
        if (withBot && bot && !bot->device.isEmpty()) return bot->device;
        const ChatAppCore* core = rooms_.core();
        if (core)
            for (const auto& d : core->devices())
                if (d.virtualId == markVid) return d.deviceName;
        return QString();
    };
    auto botLabel = [&]() -> QString {
        if (!bot) return humanAiLabel(e);
        const QString owner = bot->owner.trimmed().isEmpty() ? ownEmail() : bot->owner;
        return botDisplayName(owner, bot->device.isEmpty()
                                         ? QStringLiteral("device-") + QString::number(bot->vid)
                                         : bot->device);
    };
    if (!order.isEmpty()) {
        if (e.isEmpty()) return QStringLiteral("missing email");
        std::optional<QString> kind;
        for (const ChatMessage& m : room->messages)
            if (m.queryId == order && (m.kind == u"ai_query" || m.kind == u"ai_order"))
                kind = m.kind;
        if (!kind) return QStringLiteral("unknown order id");
        if (!isMember()) return QStringLiteral("not a member");
        noteAiLive(roomId, e, live, markVid, false, deviceOf(true), std::nullopt,
                   orderLiveLabel(botLabel(), *kind == u"ai_order"), orderLiveTag(order));
        return std::nullopt;
    }
    if (!job.isEmpty()) {
        if (e.isEmpty()) return QStringLiteral("missing email");
        if (!isMember()) return QStringLiteral("not a member");
        const QString label =
            jobLabel.trimmed().isEmpty() ? u8("백그라운드 작업") : jobLabel.trimmed();
        noteAiLive(roomId, e, live, markVid, true, deviceOf(false), std::nullopt, label,
                   job.trimmed());
        return std::nullopt;
    }
    if (cid.isEmpty() || e.isEmpty()) return QStringLiteral("missing cid/email");
    const ChatMessage* asked = nullptr;
    for (const ChatMessage& m : room->messages)
        if (m.clientMsgId == cid) asked = &m;
    if (!asked) return QStringLiteral("unknown message id");
    if (!asked->wantsAi || normEmail(asked->sender.value_or(QString())) != e)
        return QStringLiteral("not your AI turn");
    noteAiLive(roomId, e, live, markVid, false, deviceOf(true), std::nullopt, botLabel());
    return std::nullopt;
}

std::optional<QString> AiCoop::acceptGuestTurnReply(const QString& roomId, const QString& cid,
                                                    const QString& email, qint64 vid, qint64 lvid,
                                                    const QString& text,
                                                    const QList<AiAction>& actions) {
    ThreadPtr room = rooms_.thread(roomId);
    if (!room || !room->isRoom) return QStringLiteral("no such room");
    const QString e = normEmail(email);
    if (cid.trimmed().isEmpty() || e.isEmpty()) return QStringLiteral("missing cid/email");
    const ChatMessage* asked = nullptr;
    for (const ChatMessage& m : room->messages)
        if (m.role == ChatRole::user && m.clientMsgId == cid) asked = &m;
    if (!asked) return QStringLiteral("unknown message id");
    if (normEmail(asked->sender.value_or(QString())) != e)
        return QStringLiteral("not your AI turn");
    QString label = humanAiLabel(asked->sender.value_or(QString()));
    QString badge;
    for (const RoomBot& b : room->bots) {
        if (b.vid != vid || normEmail(b.owner) != e) continue;
        label = botLabelOf(b);
        // Another account's device never reads as the host's device of the same name.
        badge = rooms::roomBotBadge(
            b.ai,
            b.device.isEmpty() ? QStringLiteral("device-") + QString::number(b.vid) : b.device,
            e == normEmail(ownEmail()) ? QString() : b.owner);
        break;
    }
    for (const ChatMessage& m : room->messages)
        if (m.role == ChatRole::assistant && m.replyTo == cid) return std::nullopt;  // a repeat
    noteAiLive(roomId, e, false, lvid ? lvid : vid);
    ChatMessage answer(ChatRole::assistant, stripAiQueryMarker(text).trimmed(), rooms_.now());
    if (answer.text.isEmpty()) answer.text = emptyAnswerText();
    answer.actions = actions;
    answer.botLabel = label;
    answer.botBadge = badge;
    answer.replyTo = cid;
    answer.sender = email.trimmed();
    rooms_.log(QStringLiteral("room ") + roomId + QStringLiteral(": guest turn reply cid=") + cid +
               QStringLiteral(" by ") + e);
    persistRoom(room, [answer](ChatThread& t) { t.messages.append(answer); });
    return std::nullopt;
}

// ---- proposals

void AiCoop::setAiProposal(AiProposal p) {
    p.serial = ++proposalSerial_;
    proposals_.insert(p.roomId, p);
    rooms_.log(u8("aiProposal 대기 room=") + p.roomId + QStringLiteral(" order=") +
               (p.order ? QStringLiteral("true") : QStringLiteral("false")) +
               QStringLiteral(" targets=") + p.targets.join(u',') + QStringLiteral(" len=") +
               QString::number(p.text.size()));
    rooms_.told();
    const QString room = p.roomId;
    const quint64 serial = p.serial;
    proposalTimers_.insert(room, std::shared_ptr<AppTimer>(time_.after(
                                     (kProposalSecs + 1) * 1000, this, [this, room, serial] {
                                         auto it = proposals_.find(room);
                                         if (it == proposals_.end() || it->serial != serial) return;
                                         proposals_.erase(it);
                                         rooms_.told();
                                     })));
}

std::optional<AiProposal> AiCoop::aiProposalFor(const QString& roomId) {
    auto it = proposals_.find(roomId);
    if (it == proposals_.end()) return std::nullopt;
    if (rooms_.now() - it->createdAt > kProposalSecs) {
        proposals_.erase(it);
        return std::nullopt;
    }
    return *it;
}

QCoro::Task<> AiCoop::respondAiProposal(AiProposal p, bool accept) {
    auto it = proposals_.find(p.roomId);
    if (it != proposals_.end() && it->serial == p.serial) {
        proposals_.erase(it);
        proposalTimers_.remove(p.roomId);
    }
    rooms_.told();
    if (!accept) {
        rooms_.log(u8("aiProposal 취소 room=") + p.roomId);
        co_return;
    }
    ThreadPtr room = rooms_.thread(p.roomId);
    if (!room) co_return;
    if (p.order)
        co_await startAiOrder(room, p.text, p.targets, p.asker);
    else
        co_await startAiQuery(room, p.text, p.asker);
}

// ---- stopping

int AiCoop::stopRoomParts(const QString& roomId) {
    cancelAiQueries(roomId, true);
    foldAiLiveOnStop(roomId);
    int cut = 0;
    for (const QString& prefix :
         {roomId + QStringLiteral("#fan#"), roomId + QStringLiteral("#aiq#"),
          roomId + QStringLiteral("#aio#")}) {
        for (const QString& key : dispatches_.keys()) {
            if (!key.startsWith(prefix)) continue;
            QPointer<QNetworkReply> r = dispatches_.take(key);
            ai_.runs().stopRun(key);
            if (r) r->abort();
            ++cut;
        }
    }
    return cut;
}

QCoro::Task<> AiCoop::stop(QString roomId) {
    if (rooms_.isClient() || rooms_.isGuestRoom(roomId)) {
        // Guest-turn runs of this device for the room: its dispatches and its engines.
        const QString prefix = roomId + QStringLiteral("#gt#");
        for (const QString& key : dispatches_.keys()) {
            if (!key.startsWith(prefix)) continue;
            QPointer<QNetworkReply> r = dispatches_.take(key);
            ai_.runs().stopRun(key);
            if (r) r->abort();
        }
        ai_.runs().stopPrefixed(prefix);
        foldAiLiveOnStop(roomId);
        rooms_.turnLedger().release(roomId);
        rooms_.jobLedger().release(roomId);
        rooms_.finishTurn(roomId);
        rooms_.told();
        try {
            const room_api::HostRequest stop = room_api::StopTurn{roomId}.toRequest();
            auto call = rooms_.roomCall(roomId, stop.methodText(), stop.target());
            co_await std::move(call);
        } catch (const std::exception& e) {
            rooms_.log(u8("§6bm.3 호스트 /stop 실패(") + roomId + QStringLiteral("): ") +
                       QString::fromUtf8(e.what()));
        }
        co_return;
    }
    const int count = ai_.stopThread(roomId);
    rooms_.log(u8("§6bm.3 ⏹(") + roomId + u8(") — 끊은 실행 ") + QString::number(count) +
               u8("개"));
    rooms_.turnLedger().release(roomId);
    rooms_.jobLedger().release(roomId);
    rooms_.finishTurn(roomId);
    rooms_.told();
    if (noteDetachedJobs) noteDetachedJobs(roomId);
}

}  // namespace vq::app
