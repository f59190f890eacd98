// What the room host server brings to this host besides its reads (RoomServing): a
// message posted to a thread, and the service's stop at the program's end.
#include <QElapsedTimer>

#include <algorithm>

#include "chat/chat_service.h"
#include "chat/files/attachments.h"
#include "chat/wire_marker.h"
#include "util/app_time.h"

namespace vq::app {

bool ChatService::shutDown(std::chrono::milliseconds limit) {
    // The AI's runs end first: a turn cut here finishes (its answer marked stopped)
    // within the drain below instead of starting its engine again.
    if (ai_) ai_->endRuns();
    endWork();
    // Closing the listeners drops their connections; a request still being answered
    // then finds its exchange gone and writes nothing.
    serving_.dropServer();
    QElapsedTimer spent;
    spent.start();
    const bool drained = scope_.drain(limit);
    const auto left =
        std::max(limit - std::chrono::milliseconds(spent.elapsed()), std::chrono::milliseconds(0));
    // Turns the program itself awaits (not started here) end within the same limit.
    return (!ai_ || ai_->drainRuns(left)) && drained;
}

bool ChatService::servesAsAiHost() const {
    return !config_.remoteHostVid && !config_.remoteHost && serving_.serving();
}

QCoro::Task<ThreadPtr> ChatService::ensureThreadExists(QString id) {
    auto t = std::make_shared<ChatThread>(id, QString::fromUtf8("새 대화"), secsNow(),
                                          QList<ChatMessage>());
    store_.add(t);
    co_return t;
}

bool ChatService::isMirrorOfRoom(const ChatThread& thread) const {
    const qint64 own = ownVid();
    return thread.isRoom && thread.hostVid != 0 && own != 0 && thread.hostVid != own;
}

QCoro::Task<QStringList> ChatService::vetIncomingAttachments(ThreadPtr thread,
                                                             QStringList attachments,
                                                             bool fromOtherAccount) {
    // Share references name files by share; a path must name a file this host holds,
    // and for a caller of another account one of the room's own files.
    QStringList kept, dropped;
    for (const QString& a : attachments) {
        if (attachmentKeptOnHost(*this, *thread, a, fromOtherAccount)) {
            kept.append(a);
            continue;
        }
        log(QStringLiteral("§6bz-73 attachment not on host — dropped: ") + a +
            QStringLiteral(" (room ") + thread->id + u')');
        dropped.append(a.section(u'/', -1));
    }
    if (!dropped.isEmpty()) {
        const ChatMessage note(
            ChatRole::system,
            QString::fromUtf8("⚠️ 첨부가 호스트에 저장되지 않았습니다: ") +
                dropped.join(QStringLiteral(", ")) +
                QString::fromUtf8(
                    " — 보낸 기기가 이 호스트에 없는 경로를 보냈습니다(파일은 보낸 기기에 "
                    "남아 있을 수 있습니다 — 지우지 마세요)."),
            secsNow());
        auto editing = store_.edit(thread, [&](ChatThread& t) { t.messages.append(note); });
        co_await std::move(editing);
    }
    co_return kept;
}

QCoro::Task<> ChatService::runTurnInThread(QString id, QString text, QStringList attachments,
                                           std::optional<QString> clientMsgId, qint64 originVid,
                                           std::optional<QString> sender, bool fromOtherAccount,
                                           std::function<void(qint64)> answerKept) {
    if (!isValidThreadId(id)) co_return;
    if (isGuestRoom(id)) {
        log(QString::fromUtf8("runTurnInThread: 게스트 방 ") + id +
            QString::fromUtf8(" 로컬 턴 거부 — 방 호스트로 릴레이해야 한다"));
        co_return;
    }
    ThreadPtr thread = findThread(id);
    if (!thread) thread = co_await ensureThreadExists(id);
    if (clientMsgId) {
        // A repeated post adds nothing, not even a note on its attachments. In a room the
        // id is its sender's own: another sender's message under the same id is no repeat
        // of this one.
        const QString from = sender.value_or(QString()).trimmed().toLower();
        for (const auto& m : thread->messages)
            if (m.role == ChatRole::user && m.clientMsgId == clientMsgId &&
                (!thread->isRoom || m.sender.value_or(QString()).trimmed().toLower() == from))
                co_return;
    }
    const QStringList vetted =
        co_await vetIncomingAttachments(thread, attachments, fromOtherAccount);
    if (isMirrorOfRoom(*thread)) {
        const qint64 own = ownVid();
        log(QString::fromUtf8("§6bb.1 runTurnInThread: 방 ") + id +
            QString::fromUtf8("의 정본은 vid ") + QString::number(thread->hostVid) +
            QString::fromUtf8(" — 이 기기(") + QString::number(own) +
            QString::fromUtf8(")는 미러다. 로컬 실행 거부"));
        const ChatMessage note(
            ChatRole::system,
            QString::fromUtf8(
                "⚠️ 호스트에 연결되지 않았습니다 — 이 방은 호스트가 "
                "정본입니다. 이 기기에서 "
                "대신 답하지 않습니다."),
            secsNow());
        auto editing = store_.edit(thread, [&](ChatThread& t) { t.messages.append(note); });
        co_await std::move(editing);
        notifyListeners();
        co_return;
    }
    const DecodedWire decoded = decodeWire(text);
    TurnRequest request{id,          decoded.text,     vetted,
                        clientMsgId, decoded.quotes,   sender,
                        originVid,   fromOtherAccount, std::move(answerKept)};
    // One turn per thread: a message for a thread an AI works in is stored without one.
    if (!decoded.wantsAi || !ai_ || isThreadBusy(id)) {
        auto storeUserMessageTask = storeUserMessage(std::move(request));
        co_await std::move(storeUserMessageTask);
        co_return;
    }
    const qint64 ticket = turnLedger_.enter(id);
    notifyListeners();
    std::optional<QString> failure;
    try {
        auto runTurnTask = ai_->runTurn(aiRooms(), std::move(request));
        co_await std::move(runTurnTask);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure) {
        auto t = findThread(id);
        if (t) {
            const ChatMessage note(ChatRole::system, QString::fromUtf8("⚠️ ") + *failure,
                                   secsNow());
            auto editing = store_.edit(t, [&](ChatThread& r) { r.messages.append(note); });
            co_await std::move(editing);
        }
    }
    turnLedger_.leave(id, ticket);
    finishTurn(id);
    notifyListeners();
}

QCoro::Task<> ChatService::storeUserMessage(TurnRequest request) {
    ThreadPtr thread = findThread(request.threadId);
    if (!thread) co_return;
    ChatMessage m(ChatRole::user, request.text, secsNow());
    m.attachments = request.attachments;
    m.clientMsgId = request.clientMsgId;
    m.originVid = request.originVid;
    m.quotes = request.quotes;
    if (thread->isRoom) m.sender = request.sender;
    const qint64 humanAt = secsNow();
    auto editing = store_.edit(thread, [&](ChatThread& t) {
        t.messages.append(m);
        t.humanAt = humanAt;
    });
    co_await std::move(editing);
}

QCoro::Task<> ChatService::backfillRoomHostVid() {
    const qint64 own = ownVid();
    if (own == 0) co_return;
    const QString ownName = core_->hostname();
    for (const auto& t : QList<ThreadPtr>(store_.all())) {
        if (!t->isRoom || isGuestRoom(t->id)) continue;
        if (t->hostVid == own && t->hostName.isEmpty() && !ownName.isEmpty()) {
            auto writing = store_.write(t, [&](ChatThread& r) { r.hostName = ownName; });
            co_await std::move(writing);
        } else if (t->hostVid == 0) {
            auto writing = store_.write(t, [&](ChatThread& r) {
                r.hostVid = own;
                r.hostName = ownName;
            });
            co_await std::move(writing);
            log(QStringLiteral("§6bb.1 backfill: room ") + t->id + QStringLiteral(" hostVid=") +
                QString::number(own));
        }
    }
}

QCoro::Task<> ChatService::setPublicHost(bool on) {
    if (config_.publicHost == on) co_return;
    config_.publicHost = on;
    co_await saveConfig();
    notifyListeners();
}

QCoro::Task<> ChatService::setPublicHostAllowExec(bool on) {
    if (config_.publicHostAllowExec == on) co_return;
    config_.publicHostAllowExec = on;
    // The stores of other accounts' rooms run their turns under the same setting.
    for (const auto& store : guestStores_.all()) store->config_.publicHostAllowExec = on;
    co_await saveConfig();
    notifyListeners();
}

}  // namespace vq::app
