// The room channel on TCP 9101: its settings are registered again only when the file
// the core library wrote differs from what the rooms want (this device's listen
// address, the peers of the rooms' bots on other devices). Peers are never removed.
#include <QFile>
#include <QFileInfo>

#include "chat/chat_service.h"
#include "chat/members/bot_heal.h"
#include "chat/room_api/threads.h"
#include "chat/talk_channel.h"
#include "util/overlay_address.h"

namespace vq::app {

using namespace rooms;

QCoro::Task<QString> ChatService::ensureRoomTalkChannel() {
    if (isClient()) co_return QString();
    const qint64 own = ownVid();
    if (own == 0)
        co_return QStringLiteral("talk 채널: 이 기기가 아직 등록 전 — 주소가 없어 건너뜀");
    const QList<ThreadPtr> rooms = roomThreads();
    if (rooms.isEmpty()) co_return QStringLiteral("talk 채널: 방 없음 — 건너뜀");
    const QString ula = ulaForVid(own);
    if (ula.isEmpty()) co_return QStringLiteral("talk 채널: 이 기기의 ULA를 못 구함 — 건너뜀");
    const QString port = QString::number(kTalkPort);
    const QString listen = u'[' + ula + QStringLiteral("]:") + port;
    QStringList wanted;
    for (const auto& t : store_.all()) {
        if (!t->isRoom) continue;
        for (const auto& bot : t->bots) {
            if (bot.vid == 0 || bot.vid == own) continue;
            const QString peerUla = ulaForVid(bot.vid);
            if (peerUla.isEmpty()) continue;
            const QString peer = u'[' + peerUla + QStringLiteral("]:") + port;
            if (!wanted.contains(peer)) wanted.append(peer);
        }
    }
    const std::optional<QString> talk = places_ ? places_->talkRoot() : std::nullopt;
    const QString root = talk && !talk->trimmed().isEmpty()
                             ? *talk
                             : storeFolder() + QStringLiteral("/room_talk/.talk");
    const QString file = root + QStringLiteral("/config.toml");
    QString text;
    try {
        std::optional<TalkConfigFile> current;
        if (QFileInfo::exists(file)) {
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly))
                throw std::runtime_error("cannot read " + file.toStdString());
            current = readTalkConfig(QString::fromUtf8(f.readAll()));
        }
        const TalkPlan plan = planTalkRegistration(current, listen, wanted);
        if (plan.unchanged && QFileInfo::exists(file))
            co_return QStringLiteral("talk 채널: 이미 맞음 (listen ") + listen +
                QStringLiteral(", 상대 ") + QString::number(plan.peers.size()) +
                QStringLiteral("대)");
        if (!places_) throw std::runtime_error("talk_register failed: no core library");
        const QString device = core_ ? core_->hostname() : QString();
        const QString peers = plan.peers.join(u',');
        co_await places_->registerTalkProject(root, plan.role, device, plan.project, listen, peers,
                                              plan.aiCommand);
        text = QStringLiteral("talk 채널 갱신: listen ") + listen +
               QStringLiteral(", sync_peers ") + plan.peers.join(u' ') + QStringLiteral(" (root ") +
               root + u')';
    } catch (const std::exception& e) {
        text = QStringLiteral("talk 채널 설정 실패: ") + QString::fromUtf8(e.what());
    }
    log(QStringLiteral("§6bh ") + text);
    co_return text;
}

}  // namespace vq::app

namespace vq::app {

QString talkOrderRefusalLog(TalkOrderRefusal refusal) {
    switch (refusal) {
        case TalkOrderRefusal::none:
            return {};
        case TalkOrderRefusal::unknownSender:
            return QStringLiteral("its sender has no device address");
        case TalkOrderRefusal::noRoom:
            return QStringLiteral("it names no room of this host");
        case TalkOrderRefusal::notMember:
            return QStringLiteral("the sender's account is no member of the room it names");
        case TalkOrderRefusal::noSender:
            return QStringLiteral("no member of the room speaks for the sender");
        case TalkOrderRefusal::emptyOrder:
            return QStringLiteral("the order is empty");
        case TalkOrderRefusal::tooLong:
            return QStringLiteral("the order is longer than a message of another account");
        case TalkOrderRefusal::allowanceUsed:
            return QStringLiteral("the account's allowance on this host is used");
    }
    return {};
}

QString talkOrderRefusalText(TalkOrderRefusal refusal, AppLang lang) {
    static constexpr Texts kNotRun{
        "⚠️ 이 호스트는 이 지시를 실행하지 않았습니다 — ",
        "⚠️ This host did not run this order — ",
        "⚠️ このホストはこの指示を実行しませんでした — ",
        "⚠️ 此主机未执行此指示 — ", "⚠️ 此主機未執行此指示 — "};
    static constexpr Texts kUnknownSender{
        "보낸 기기를 알 수 없습니다.", "the device that sent it is not known.",
        "送信した機器が分かりません。", "无法确认发送设备。", "無法確認傳送裝置。"};
    static constexpr Texts kNoRoom{
        "보낸 기기의 계정이 멤버인 방을 지정하지 않았습니다.",
        "it names no room that the sending device's account is a member of.",
        "送信した機器のアカウントがメンバーであるルームを指定していません。",
        "未指定发送设备的账户所在的房间。", "未指定傳送裝置的帳戶所在的房間。"};
    static constexpr Texts kNoSender{"이 방에서 보낸 사람을 확인하지 못했습니다.",
                                     "the sender could not be found among this room's members.",
                                     "このルームで送信者を確認できませんでした。",
                                     "无法在此房间中确认发送者。", "無法在此房間中確認傳送者。"};
    static constexpr Texts kEmpty{"지시 내용이 비어 있습니다.", "the order is empty.",
                                  "指示の内容が空です。", "指示内容为空。", "指示內容為空。"};
    static constexpr Texts kTooLong{"지시가 채팅 메시지 하나보다 깁니다 (최대 %1 KiB).",
                                    "the order is longer than one chat message (at most %1 KiB).",
                                    "指示がチャットメッセージ 1 件より長いです（最大 %1 KiB）。",
                                    "指示比一条聊天消息长（最多 %1 KiB）。",
                                    "指示比一則聊天訊息長（最多 %1 KiB）。"};
    QString why;
    switch (refusal) {
        case TalkOrderRefusal::none:
            return {};
        case TalkOrderRefusal::unknownSender:
            why = textIn(lang, kUnknownSender);
            break;
        // A room the sender is not in is, to it, a room that is not there.
        case TalkOrderRefusal::noRoom:
        case TalkOrderRefusal::notMember:
            why = textIn(lang, kNoRoom);
            break;
        case TalkOrderRefusal::noSender:
            why = textIn(lang, kNoSender);
            break;
        case TalkOrderRefusal::emptyOrder:
            why = textIn(lang, kEmpty);
            break;
        case TalkOrderRefusal::tooLong:
            why = textIn(lang, kTooLong)
                      .arg(QString::number(room_api::kOtherAccountMessageMax / 1024));
            break;
        // As its posts are refused: nothing of it was stored.
        case TalkOrderRefusal::allowanceUsed: {
            static constexpr Texts kAllowanceUsed{
                "이 계정이 이 호스트에 남길 수 있는 양(최근 1시간)을 다 썼습니다. 아무것도 "
                "저장하지 않았으니 나중에 다시 보내 주세요.",
                "this account's allowance on this host is used for now (what it kept here "
                "within the last hour); nothing was stored, try again later.",
                "このアカウントがこのホストに残せる量（直近 1 時間）を使い切りました。何も保存"
                "していないので、後でもう一度送ってください。",
                "此账户在此主机上可保留的量（最近 1 小时）已用完。未保存任何内容，请稍后再发送。",
                "此帳戶在此主機上可保留的量（最近 1 小時）已用完。未儲存任何內容，請稍後再傳送。"};
            why = textIn(lang, kAllowanceUsed);
            break;
        }
    }
    return textIn(lang, kNotRun) + why;
}

namespace {

TalkOrderPlan refused(TalkOrderRefusal why) {
    TalkOrderPlan p;
    p.refusal = why;
    return p;
}

// The answer of the turn the message `cid` asked for: its first plain answer, else the
// note a failed turn left, else that none came (in `lang`).
TalkOrderOutcome outcomeIn(const ThreadPtr& thread, const QString& cid, AppLang lang) {
    static constexpr Texts kNoAnswer{"⚠️ 이 지시에 AI가 답하지 않았습니다.",
                                     "⚠️ No AI answered this order.",
                                     "⚠️ この指示に AI は回答しませんでした。",
                                     "⚠️ 没有 AI 回答此指令。",
                                     "⚠️ 沒有 AI 回答此指令。"};
    const QString none = textIn(lang, kNoAnswer);
    if (!thread) return {false, none};
    const auto& messages = thread->messages;
    qsizetype asked = -1;
    for (qsizetype i = messages.size() - 1; i >= 0 && asked < 0; --i)
        if (messages.at(i).clientMsgId == cid) asked = i;
    if (asked < 0) return {false, none};
    std::optional<QString> note;
    for (qsizetype i = asked + 1; i < messages.size(); ++i) {
        const ChatMessage& m = messages.at(i);
        if (m.role == ChatRole::assistant && !m.kind && !m.text.trimmed().isEmpty())
            return {true, m.text};
        if (m.role == ChatRole::system) note = m.text;
    }
    return {false, note.value_or(none)};
}

}  // namespace

QMap<QString, QList<qint64>> ChatService::talkRoomBots() const {
    QMap<QString, QList<qint64>> out;
    const qint64 own = ownVid();
    for (const ThreadPtr& t : roomThreads()) {
        if (isGuestRoom(t->id) || isMirrorOfRoom(*t)) continue;
        QList<qint64>& vids = out[t->id];
        for (const RoomBot& bot : t->bots)
            if (bot.vid > 0 && bot.vid != own && !vids.contains(bot.vid)) vids.append(bot.vid);
    }
    return out;
}

QCoro::Task<TalkOrderPlan> ChatService::planTalkOrder(qint64 vid, QString roomId, QString text) {
    if (vid <= 0) co_return refused(TalkOrderRefusal::unknownSender);
    if (aiCallerIsMirror(vid)) {
        TalkOrderPlan own;
        own.sender = TalkOrderSender::ownDevice;
        co_return own;
    }
    // Another account's device: only its turn in a room of which it is a member.
    roomId = roomId.trimmed();
    if (text.trimmed().isEmpty()) co_return refused(TalkOrderRefusal::emptyOrder);
    if (!isValidThreadId(roomId)) co_return refused(TalkOrderRefusal::noRoom);
    co_await ensureLoaded();
    TalkOrderPlan plan;
    ThreadPtr room = findThread(roomId);
    if (room) {
        // A room another device holds is answered there, not here.
        if (!room->isRoom || isGuestRoom(roomId) || isMirrorOfRoom(*room))
            co_return refused(TalkOrderRefusal::noRoom);
        plan.store = this;
    } else {
        auto finding = guestStoreHoldingRoom(roomId);
        plan.held = co_await std::move(finding);
        if (!plan.held) co_return refused(TalkOrderRefusal::noRoom);
        plan.store = plan.held.get();
        room = plan.store->findThread(roomId);
        if (!room || !room->isRoom) co_return refused(TalkOrderRefusal::noRoom);
    }
    if (!plan.store->guestRoomAccessAllowed(vid, roomId))
        co_return refused(TalkOrderRefusal::notMember);
    const std::optional<QString> email = plan.store->guestSenderEmail(vid, roomId);
    if (!email || email->trimmed().isEmpty()) co_return refused(TalkOrderRefusal::noSender);
    // The order is kept as the member's message: no longer than one of its posts may be.
    room_api::PostMessage asPosted;
    asPosted.text = text;
    if (asPosted.keptBytes() > room_api::kOtherAccountMessageMax)
        co_return refused(TalkOrderRefusal::tooLong);
    plan.sender = TalkOrderSender::roomMember;
    plan.roomId = roomId;
    plan.email = email->trimmed();
    co_return plan;
}

QCoro::Task<TalkOrderOutcome> ChatService::runTalkOrder(TalkOrderPlan plan, QString job,
                                                        QString text, qint64 vid,
                                                        std::function<void(qint64)> answerKept) {
    // What the sender reads is in this host's language, as the notes it posts into rooms.
    const AppLang lang = core_ ? core_->language() : AppLang::en;
    if (plan.sender != TalkOrderSender::roomMember || !plan.store)
        co_return TalkOrderOutcome{false, talkOrderRefusalText(plan.refusal, lang)};
    ChatService& store = *plan.store;
    const QString id = plan.roomId;
    // One turn per room: the order is not stored without one, as a post would be.
    static constexpr Texts kBusy{
        "⚠️ 방의 AI가 다른 일을 하는 중이라 "
        "이 지시를 실행하지 않았습니다 — 잠시 뒤 다시 보내 주세요.",
        "⚠️ The room's AI is busy with something else, "
        "so this order did not run — send it again in a moment.",
        "⚠️ ルームの AI が別の作業中のため、"
        "この指示は実行しませんでした — 少し待ってからもう一度送ってください。",
        "⚠️ 房间的 AI 正在处理其他工作，"
        "因此未执行此指令 — 请稍后再发送。",
        "⚠️ 房間的 AI 正在處理其他工作，"
        "因此未執行此指令 — 請稍後再傳送。"};
    if (store.isThreadBusy(id)) co_return TalkOrderOutcome{false, textIn(lang, kBusy)};
    const QString cid = QStringLiteral("talk-") + job;
    log(QStringLiteral("§6bh room channel: order ") + job + QStringLiteral(" runs as ") +
        plan.email + QStringLiteral("'s turn in room ") + id);
    auto running =
        store.runTurnInThread(id, text, {}, cid, vid, plan.email, true, std::move(answerKept));
    co_await std::move(running);
    co_return outcomeIn(store.findThread(id), cid, lang);
}

}  // namespace vq::app
