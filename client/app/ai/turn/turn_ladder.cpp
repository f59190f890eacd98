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

QCoro::Task<> AiTurns::lowerThreadModel(QString threadId, QString why) {
    if (rooms_.isGuestRoom(threadId)) {
        const room_api::HostRequest r = modelRequest(threadId, "down", std::nullopt, why);
        auto call = rooms_.roomCall(threadId, r.methodText(), r.target(), r.body);
        co_await std::move(call);
        co_return;
    }
    ThreadPtr t = rooms_.thread(threadId);
    if (!t) co_return;
    const QList<ModelChoice>& choices = engine().modelChoices();
    const QString base = ladderBase(*t, lastOf(*t, ChatRole::assistant), choices);
    const auto next = ladderDown(choices, base);
    if (!next) {
        rooms_.told();
        co_return;
    }
    auto editing =
        rooms_.store().edit(t, [&](ChatThread& r) { r.modelPinned = r.modelLast = *next; });
    co_await std::move(editing);
    logModelFeedback(threadId, QStringLiteral("down"), base, *next, why);
}

QCoro::Task<> AiTurns::raiseThreadModel(QString threadId, QString why) {
    if (rooms_.isGuestRoom(threadId)) {
        const room_api::HostRequest r = modelRequest(threadId, "up", std::nullopt, why);
        auto call = rooms_.roomCall(threadId, r.methodText(), r.target(), r.body);
        co_await std::move(call);
        co_return;
    }
    ThreadPtr t = rooms_.thread(threadId);
    if (!t || isBusy(threadId)) co_return;
    const QList<ModelChoice>& choices = engine().modelChoices();
    const QString base = ladderBase(*t, lastOf(*t, ChatRole::assistant), choices);
    const auto next = ladderUp(choices, base);
    if (!next) {
        rooms_.told();
        co_return;
    }
    auto editing =
        rooms_.store().edit(t, [&](ChatThread& r) { r.modelPinned = r.modelLast = *next; });
    co_await std::move(editing);
    logModelFeedback(threadId, QStringLiteral("up"), base, *next, why);
    co_await redoTurnWithModel(t, *next);
}

QCoro::Task<> AiTurns::setThreadModel(QString threadId, QString model) {
    if (model != u"auto" && !kAllModelTierKeys().contains(model)) co_return;
    if (rooms_.isGuestRoom(threadId)) {
        const room_api::HostRequest r = modelRequest(threadId, "set", model, std::nullopt);
        auto call = rooms_.roomCall(threadId, r.methodText(), r.target(), r.body);
        co_await std::move(call);
        co_return;
    }
    ThreadPtr t = rooms_.thread(threadId);
    if (!t) co_return;
    const QString old = t->modelPinned;
    auto editing = rooms_.store().edit(t, [&](ChatThread& r) {
        r.modelPinned = model;
        if (model != u"auto") r.modelLast = model;
    });
    co_await std::move(editing);
    logModelFeedback(threadId, QStringLiteral("set"), old, model, std::nullopt);
}

QCoro::Task<> AiTurns::switchModelNow(QString threadId, QString model, QString why) {
    if (rooms_.isGuestRoom(threadId)) {
        const room_api::HostRequest r = modelRequest(threadId, "switch", model, why);
        auto call = rooms_.roomCall(threadId, r.methodText(), r.target(), r.body);
        co_await std::move(call);
        co_return;
    }
    ThreadPtr t = rooms_.thread(threadId);
    if (!t || !modelChoiceOf(engine().modelChoices(), model)) co_return;
    const QString from = t->modelPinned;
    auto editing =
        rooms_.store().edit(t, [&](ChatThread& r) { r.modelPinned = r.modelLast = model; });
    co_await std::move(editing);
    logModelFeedback(threadId, QStringLiteral("switch"), from, model, why);

    if (isBusy(threadId)) {
        const int n = stopThread(threadId);
        log(u8("§6bz-148 switch(") + from + u8(" → ") + model + u8(") — 끊은 실행 ") +
            QString::number(n) + u8("개, 턴 종료 대기"));
        // The stopped turn leaves the ledger when its engine is gone.
        for (int i = 0; i < 200 && isBusy(threadId); ++i) co_await time_.sleep(100);
        if (isBusy(threadId)) {
            log(u8("§6bz-148 switch(") + from + u8(" → ") + model +
                u8("): 턴이 20초 안에 접히지 않아 다시 받기를 건너뜀 — 급 고정만"));
            co_return;
        }
    }
    t = rooms_.thread(threadId);
    if (!t) co_return;
    for (qsizetype i = t->messages.size() - 1; i >= 0; --i) {
        if (t->messages[i].role != ChatRole::assistant) continue;
        QString text = t->messages[i].text;
        while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
        if (text.endsWith(u8("⏹ 중단됨"))) {
            auto editing = rooms_.store().edit(t, [i](ChatThread& r) { r.messages.removeAt(i); });
            co_await std::move(editing);
        }
        break;
    }
    co_await redoTurnWithModel(t, model);
}

QCoro::Task<> AiTurns::redoTurnWithModel(ThreadPtr thread, QString model) {
    const ChatMessage* last = lastOf(*thread, ChatRole::user);
    if (!last || isBusy(thread->id)) co_return;
    const ChatMessage user = *last;
    std::function<QCoro::Task<>()> body = [this, thread, user, model]() -> QCoro::Task<> {
        TurnOptions o;
        o.sender = user.sender;
        o.quotes = user.quotes;
        o.kind = QStringLiteral("model_redo");
        o.modelRedo = model;
        co_await runThreadTurn(thread, user.text, user.attachments, o);
    };
    auto runFramedTask = runFramed(thread->id, std::move(body));
    co_await std::move(runFramedTask);
}

QCoro::Task<> AiTurns::regenerate() {
    ThreadPtr t = rooms_.current();
    if (!t || isBusy(t->id)) co_return;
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
        co_await regenInThread(t);
    };
    auto runFramedTask = runFramed(id, std::move(body));
    co_await std::move(runFramedTask);
}

QCoro::Task<> AiTurns::regenerateInThread(QString threadId) {
    ThreadPtr t = rooms_.thread(threadId);
    if (!t || isBusy(threadId)) co_return;
    co_await regenInThread(t);
}

QCoro::Task<> AiTurns::regenerateHeld(QString threadId) {
    ThreadPtr t = rooms_.thread(threadId);
    if (!t) co_return;
    std::function<QCoro::Task<>()> body = [this, t]() -> QCoro::Task<> {
        co_await regenInThread(t);
    };
    auto runFramedTask = runFramed(threadId, std::move(body));
    co_await std::move(runFramedTask);
}

QCoro::Task<> AiTurns::regenInThread(ThreadPtr thread) {
    qsizetype i = thread->messages.size() - 1;
    while (i >= 0 && thread->messages[i].role != ChatRole::user) --i;
    if (i < 0) co_return;
    const ChatMessage user = thread->messages[i];
    rooms_.store().editUnsaved(*thread,
                               [i](ChatThread& r) { r.messages.remove(i, r.messages.size() - i); });
    // A warm engine's context still holds the removed answer.
    dropResident(thread->id, true);
    TurnOptions o;
    o.clientMsgId = user.clientMsgId;
    o.sender = user.sender;
    o.quotes = user.quotes;
    co_await runThreadTurn(thread, user.text, user.attachments, o);
}

QCoro::Task<> AiTurns::reclassAsTask(QString threadId, QString why) {
    if (rooms_.isGuestRoom(threadId)) {
        const room_api::HostRequest r = modelRequest(threadId, "task", std::nullopt, why);
        auto call = rooms_.roomCall(threadId, r.methodText(), r.target(), r.body);
        co_await std::move(call);
        co_return;
    }
    ThreadPtr t = rooms_.thread(threadId);
    if (!t || isBusy(threadId)) co_return;
    const ChatMessage* last = lastOf(*t, ChatRole::user);
    if (!last) co_return;
    const ChatMessage user = *last;
    const TurnJudgment judged =
        turnJudge().judge(user.text, !user.attachments.isEmpty() || !user.quotes.isEmpty());
    logTurnJudge(threadId, judged, QStringLiteral("owner"));
    std::function<QCoro::Task<>()> body = [this, t, user]() -> QCoro::Task<> {
        TurnOptions o;
        o.sender = user.sender;
        o.quotes = user.quotes;
        o.kind = QStringLiteral("judge_redo");
        o.forceTask = true;
        co_await runThreadTurn(t, user.text, user.attachments, o);
    };
    auto runFramedTask = runFramed(threadId, std::move(body));
    co_await std::move(runFramedTask);
}

}  // namespace vq::app
