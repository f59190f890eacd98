// The model ladder of a thread (down, up, set, switch now), regeneration and the
// owner's reclassification. In a room held by another device each is a request to that
// host, which applies it to its copy.
#include "ai/turn/ai_turns.h"
#include "ai/turn/text_util.h"
#include "chat/room_api/room_api.h"
#include "util/app_time.h"

namespace vq::app {

using namespace turn_text;

namespace {

const ChatMessage* lastOf(const ChatThread& thread, ChatRole role) {
    for (qsizetype i = thread.messages.size() - 1; i >= 0; --i)
        if (thread.messages[i].role == role) return &thread.messages[i];
    return nullptr;
}

// The host's model control for a room this device only follows.
room_api::HostRequest modelRequest(const QString& threadId, const char* op,
                                   const std::optional<QString>& model,
                                   const std::optional<QString>& why) {
    room_api::SetThreadModel r;
    r.id = threadId;
    r.op = QString::fromLatin1(op);
    r.model = model;
    r.why = why;
    return r.toRequest();
}

}  // namespace

QString AiTurns::ladderBase(const ChatThread& thread, const ChatMessage* message,
                            const QList<ModelChoice>& choices) const {
    QString base;
    if (message && message->model && !message->model->isEmpty())
        base = *message->model;
    else if (thread.modelPinned != u"auto")
        base = thread.modelPinned;
    else
        base = thread.modelLast;
    if (modelChoiceOf(choices, base)) return base;
    switch (engine().kind) {
        case AiEngineKind::claude:
            return QStringLiteral("sonnet");
        case AiEngineKind::codex:
            return QStringLiteral("medium");
        case AiEngineKind::antigravity:
            return QStringLiteral("gemini-3.8-flash-medium");
        default:
            return choices.isEmpty() ? QString() : choices.first().id;
    }
}

QCoro::Task<> AiTurns::lowerThreadModel(TurnRooms& store, QString threadId, QString why) {
    if (store.isGuestRoom(threadId)) {
        const room_api::HostRequest r = modelRequest(threadId, "down", std::nullopt, why);
        auto call = store.roomCall(threadId, r.methodText(), r.target(), r.body);
        co_await std::move(call);
        co_return;
    }
    ThreadPtr t = store.thread(threadId);
    if (!t) co_return;
    const QList<ModelChoice>& choices = engine().modelChoices();
    const QString base = ladderBase(*t, lastOf(*t, ChatRole::assistant), choices);
    const auto next = ladderDown(choices, base);
    if (!next) {
        store.told();
        co_return;
    }
    auto editing =
        store.store().edit(t, [&](ChatThread& r) { r.modelPinned = r.modelLast = *next; });
    co_await std::move(editing);
    logModelFeedback(threadId, QStringLiteral("down"), base, *next, why);
}

QCoro::Task<> AiTurns::raiseThreadModel(TurnRooms& store, QString threadId, QString why) {
    if (store.isGuestRoom(threadId)) {
        const room_api::HostRequest r = modelRequest(threadId, "up", std::nullopt, why);
        auto call = store.roomCall(threadId, r.methodText(), r.target(), r.body);
        co_await std::move(call);
        co_return;
    }
    ThreadPtr t = store.thread(threadId);
    if (!t || store.isBusy(threadId)) co_return;
    const QList<ModelChoice>& choices = engine().modelChoices();
    const QString base = ladderBase(*t, lastOf(*t, ChatRole::assistant), choices);
    const auto next = ladderUp(choices, base);
    if (!next) {
        store.told();
        co_return;
    }
    auto editing =
        store.store().edit(t, [&](ChatThread& r) { r.modelPinned = r.modelLast = *next; });
    co_await std::move(editing);
    logModelFeedback(threadId, QStringLiteral("up"), base, *next, why);
    co_await redoTurnWithModel(store, t, *next);
}

QCoro::Task<> AiTurns::setThreadModel(TurnRooms& store, QString threadId, QString model) {
    if (model != u"auto" && !kAllModelTierKeys().contains(model)) co_return;
    if (store.isGuestRoom(threadId)) {
        const room_api::HostRequest r = modelRequest(threadId, "set", model, std::nullopt);
        auto call = store.roomCall(threadId, r.methodText(), r.target(), r.body);
        co_await std::move(call);
        co_return;
    }
    ThreadPtr t = store.thread(threadId);
    if (!t) co_return;
    const QString old = t->modelPinned;
    auto editing = store.store().edit(t, [&](ChatThread& r) {
        r.modelPinned = model;
        if (model != u"auto") r.modelLast = model;
    });
    co_await std::move(editing);
    logModelFeedback(threadId, QStringLiteral("set"), old, model, std::nullopt);
}

QCoro::Task<> AiTurns::switchModelNow(TurnRooms& store, QString threadId, QString model,
                                      QString why) {
    if (store.isGuestRoom(threadId)) {
        const room_api::HostRequest r = modelRequest(threadId, "switch", model, why);
        auto call = store.roomCall(threadId, r.methodText(), r.target(), r.body);
        co_await std::move(call);
        co_return;
    }
    ThreadPtr t = store.thread(threadId);
    if (!t || !modelChoiceOf(engine().modelChoices(), model)) co_return;
    const QString from = t->modelPinned;
    auto editing =
        store.store().edit(t, [&](ChatThread& r) { r.modelPinned = r.modelLast = model; });
    co_await std::move(editing);
    logModelFeedback(threadId, QStringLiteral("switch"), from, model, why);

    if (store.isBusy(threadId)) {
        const int n = stopThread(keyOf(store, threadId));
        log(u8("§6bz-148 switch(") + from + u8(" → ") + model + u8(") — 끊은 실행 ") +
            QString::number(n) + u8("개, 턴 종료 대기"));
        // The stopped turn leaves the ledger when its engine is gone.
        for (int i = 0; i < 200 && store.isBusy(threadId); ++i) co_await time_.sleep(100);
        if (store.isBusy(threadId)) {
            log(u8("§6bz-148 switch(") + from + u8(" → ") + model +
                u8("): 턴이 20초 안에 접히지 않아 다시 받기를 건너뜀 — 급 고정만"));
            co_return;
        }
    }
    t = store.thread(threadId);
    if (!t) co_return;
    for (qsizetype i = t->messages.size() - 1; i >= 0; --i) {
        if (t->messages[i].role != ChatRole::assistant) continue;
        QString text = t->messages[i].text;
        while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
        if (text.endsWith(u8("⏹ 중단됨"))) {
            auto editing = store.store().edit(t, [i](ChatThread& r) { r.messages.removeAt(i); });
            co_await std::move(editing);
        }
        break;
    }
    co_await redoTurnWithModel(store, t, model);
}

QCoro::Task<> AiTurns::redoTurnWithModel(TurnRooms& store, ThreadPtr thread, QString model) {
    const ChatMessage* last = lastOf(*thread, ChatRole::user);
    if (!last || store.isBusy(thread->id)) co_return;
    const ChatMessage user = *last;
    std::function<QCoro::Task<>()> body = [this, &store, thread, user, model]() -> QCoro::Task<> {
        TurnOptions o;
        o.store = &store;
        o.sender = user.sender;
        o.quotes = user.quotes;
        o.kind = QStringLiteral("model_redo");
        o.modelRedo = model;
        co_await runThreadTurn(thread, user.text, user.attachments, o);
    };
    auto runFramedTask = runFramed(store, thread->id, std::move(body));
    co_await std::move(runFramedTask);
}

QCoro::Task<> AiTurns::regenerate() {
    ThreadPtr t = rooms_.current();
    if (!t || rooms_.isBusy(t->id)) co_return;
    const QString id = t->id;
    std::function<QCoro::Task<>()> body = [this, t, id]() -> QCoro::Task<> {
        if (rooms_.isGuestRoom(id)) {
            // The host answers with the room as it stands after the redo.
            const room_api::HostRequest regen = room_api::RegenTurn{id}.toRequest();
            auto call = rooms_.roomCall(id, regen.methodText(), regen.target());
            const Json answer = co_await std::move(call);
            rooms_.takeHostThread(answer);
            co_return;
        }
        co_await regenInThread(rooms_, t, false);
    };
    auto runFramedTask = runFramed(rooms_, id, std::move(body));
    co_await std::move(runFramedTask);
}

QCoro::Task<> AiTurns::regenerateInThread(QString threadId) {
    ThreadPtr t = rooms_.thread(threadId);
    if (!t || rooms_.isBusy(threadId)) co_return;
    co_await regenInThread(rooms_, t, false);
}

QCoro::Task<> AiTurns::regenerateHeld(TurnRooms& store, QString threadId, bool fromOtherAccount,
                                      std::function<void(qint64)> answerKept) {
    // Only a thread of the store that answers: an id of another store's is none here.
    ThreadPtr t = store.thread(threadId);
    if (!t) co_return;
    std::function<QCoro::Task<>()> body = [this, &store, t, fromOtherAccount,
                                           answerKept]() -> QCoro::Task<> {
        co_await regenInThread(store, t, fromOtherAccount, answerKept);
    };
    auto runFramedTask = runFramed(store, threadId, std::move(body));
    co_await std::move(runFramedTask);
}

QCoro::Task<> AiTurns::regenInThread(TurnRooms& store, ThreadPtr thread, bool fromOtherAccount,
                                     std::function<void(qint64)> answerKept) {
    qsizetype i = thread->messages.size() - 1;
    while (i >= 0 && thread->messages[i].role != ChatRole::user) --i;
    if (i < 0) co_return;
    const ChatMessage user = thread->messages[i];
    store.store().editUnsaved(*thread,
                              [i](ChatThread& r) { r.messages.remove(i, r.messages.size() - i); });
    // A warm engine's context still holds the removed answer.
    dropResident(store, thread->id, true);
    TurnOptions o;
    o.store = &store;
    // The request is run again as the caller's: another account's is guarded as its own
    // turn, whoever first sent the message.
    o.fromOtherAccount = fromOtherAccount;
    o.answerKept = std::move(answerKept);
    o.clientMsgId = user.clientMsgId;
    o.sender = user.sender;
    o.quotes = user.quotes;
    co_await runThreadTurn(thread, user.text, user.attachments, o);
}

QCoro::Task<> AiTurns::reclassAsTask(TurnRooms& store, QString threadId, QString why) {
    if (store.isGuestRoom(threadId)) {
        const room_api::HostRequest r = modelRequest(threadId, "task", std::nullopt, why);
        auto call = store.roomCall(threadId, r.methodText(), r.target(), r.body);
        co_await std::move(call);
        co_return;
    }
    ThreadPtr t = store.thread(threadId);
    if (!t || store.isBusy(threadId)) co_return;
    const ChatMessage* last = lastOf(*t, ChatRole::user);
    if (!last) co_return;
    const ChatMessage user = *last;
    const TurnJudgment judged =
        turnJudge().judge(user.text, !user.attachments.isEmpty() || !user.quotes.isEmpty());
    logTurnJudge(threadId, judged, QStringLiteral("owner"));
    std::function<QCoro::Task<>()> body = [this, &store, t, user]() -> QCoro::Task<> {
        TurnOptions o;
        o.store = &store;
        o.sender = user.sender;
        o.quotes = user.quotes;
        o.kind = QStringLiteral("judge_redo");
        o.forceTask = true;
        co_await runThreadTurn(t, user.text, user.attachments, o);
    };
    auto runFramedTask = runFramed(store, threadId, std::move(body));
    co_await std::move(runFramedTask);
}

}  // namespace vq::app
