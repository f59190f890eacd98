// One AI turn, and the frame its callers hold around it. A turn runs in phases:
//   1 the user message and the title, stored (storeAsked)
//   2 the folder, the warm engine or none, the room document, what the engine holds
//     (prepareTurn)
//   3 the judgement and the prompts (judgeAndPrompt)
//   4 the placeholder answer and the room's live mark (startAnswer)
//   5 the engine run streaming into it, again as a task when the AI hands a simple
//     question back (runEngine)
//   6 labels, session, markers, room name, engine bookkeeping (settleAnswer)
//   7 stored, the folder rename owed, the exchange started (endTurn)
// A failure in 5 or 6 replaces the placeholder with one note at 7. The answer to a turn
// another account asked for keeps at most what one of its messages may (cut in 5 and 6,
// with a note at the cut), and 7 tells the turn's caller what it took whole.
#include <QRegularExpression>
#include <QScopeGuard>

#include "ai/coop/ai_coop.h"
#include "ai/turn/ai_turns.h"
#include "ai/turn/text_util.h"
#include "chat/chat_service.h"
#include "chat/folders/room_paths.h"
#include "chat/room_api/threads.h"
#include "i18n/tr.h"
#include "util/app_time.h"
#include "util/outside_text.h"

namespace vq::app {

using namespace turn_text;

namespace {

// Whether a working folder lies in one of a guard's roots (links resolved); no folder
// lies in any.
bool insideGuard(const QString& folder, const QStringList& roots) {
    if (folder.trimmed().isEmpty()) return false;
    const auto resolved = [](const QString& p) {
        return RuleGate::resolvedPath(RuleGate::normalizePath(p, {}));
    };
    const QString at = resolved(folder);
    for (const QString& root : roots)
        if (!root.trimmed().isEmpty() && RuleGate::isUnder(at, resolved(root))) return true;
    return false;
}

// What an answer to another account's turn keeps here: the most one of its messages may.
constexpr qint64 kForeignAnswerMax = room_api::kOtherAccountMessageMax;

// The note that ends such an answer where it was cut; `wholeBytes` what it took whole.
QString cutAnswerNote(qint64 wholeBytes) {
    const QString whole = QString::number((wholeBytes + 1023) / 1024);
    const QString most = QString::number(kForeignAnswerMax / 1024);
    return vq::tr(TextSet{
        u8("(답을 여기서 잘랐습니다: 전체 ") + whole +
            u8(" KiB — 다른 계정에 대한 답은 이 호스트에 최대 ") + most + u8(" KiB까지 남습니다.)"),
        u8("(Answer cut here: it ran to ") + whole +
            u8(" KiB, and an answer to another account keeps at most ") + most +
            u8(" KiB on this host.)"),
        u8("(回答はここで切りました: 全体 ") + whole +
            u8(" KiB — 他のアカウントへの回答はこのホストに最大 ") + most +
            u8(" KiB まで残ります。)"),
        u8("(回答在此截断：全文 ") + whole + u8(" KiB — 对其他账户的回答在此主机上最多保留 ") +
            most + u8(" KiB。)"),
        u8("(回答在此截斷：全文 ") + whole + u8(" KiB — 對其他帳戶的回答在此主機上最多保留 ") +
            most + u8(" KiB。)")});
}

// What a stored answer takes in its room's record.
qint64 storedAnswerBytes(const ChatMessage& m) {
    qint64 n = room_api::kMessageRecordBytes + room_api::storedTextBytes(m.text);
    for (const AiAction& a : m.actions)
        n += room_api::storedTextBytes(a.tool) + room_api::storedTextBytes(a.detail);
    return n;
}

}  // namespace

QString foreignTurnAnswer(const QString& text) {
    // Every character takes six bytes stored at most: most answers need no measuring.
    if (6 * qint64(text.size()) + 2 <= kForeignAnswerMax) return text;
    const qint64 whole = room_api::storedTextBytes(text);
    if (whole <= kForeignAnswerMax) return text;
    const QString tail = QStringLiteral("\n\n") + cutAnswerNote(whole);
    return room_api::leadWithin(text, kForeignAnswerMax - room_api::storedTextBytes(tail) + 2) +
           tail;
}

QCoro::Task<bool> AiTurns::runFramed(TurnRooms& store, QString threadId,
                                     std::function<QCoro::Task<>()> body) {
    if (store.isBusy(threadId)) co_return false;
    const qint64 ticket = store.turnLedger().enter(threadId);
    store.told();
    std::optional<QString> failure;
    try {
        co_await body();
    } catch (const std::exception& e) {
        failure = userErrorText(e);
    }
    if (failure) {
        const ChatMessage note(ChatRole::system, u8("⚠️ ") + *failure, store.now());
        auto editing =
            store.store().edit(threadId, [&](ChatThread& t) { t.messages.append(note); });
        co_await std::move(editing);
    }
    store.turnLedger().leave(threadId, ticket);
    store.finishTurn(threadId);
    store.told();
    co_return true;
}

std::optional<ChatRules::TurnGuard> AiTurns::turnGuard(TurnRooms& store, const ChatThread& thread,
                                                       const std::optional<QString>& sender,
                                                       bool fromOtherAccount) {
    ChatRules::TurnGuard g;
    if (store.isGuestStore()) {
        // A public host's member: its own folder on this host, its records kept out.
        const QString root = store.guestMemberRoot().value_or(QString()).trimmed();
        if (!root.isEmpty()) {
            g.roots << root;
            g.chatRoots << rooms::MemberFolder::privateDirFor(root);
        }
        g.refuseExec = !store.publicHostAllowExec();
        return g;
    }
    const ChatAppCore* core = rooms_.core();
    const QString self = core ? core->email().trimmed().toLower() : QString();
    const QString asker = sender.value_or(QString()).trimmed().toLower();
    const bool foreign = fromOtherAccount || (!self.isEmpty() && !asker.isEmpty() && asker != self);
    if (!foreign) return std::nullopt;
    // The room's folder is the one place its file tools reach; the conversation
    // records of this device stay out even when the folder holds them.
    const QString folder = thread.isRoom ? thread.folder.value_or(QString()).trimmed() : QString();
    if (!folder.isEmpty()) g.roots << folder;
    g.chatRoots << rooms_.storeDir();
    if (&store != &rooms_) g.chatRoots << store.storeDir();
    g.askExec = !rooms_.publicHostAllowExec();
    return g;
}

// What one turn carries from phase to phase.
struct AiTurns::TurnRun {
    TurnRun(ThreadPtr t, TurnRooms& store, QString key)
        : thread(std::move(t)), svc(store), id(thread->id), key(std::move(key)) {}

    ThreadPtr thread;
    QString text;
    QStringList attachments;
    TurnOptions o;
    // The thread is stored where it lives: a member's store keeps its own records.
    TurnRooms& svc;
    const QString id;
    // What its runs, engine, session and guard are kept under (keyOf).
    const QString key;
    QString selfEmail;
    std::optional<QString> sender;
    // How its tool calls are judged (none: the account's own turn).
    std::optional<ChatRules::TurnGuard> guard;

    // 2
    QString folder;
    std::optional<ResidentPlan> plan;
    // The hooked runs its plans registered, ended with the turn.
    QList<RunHook> planHooks;
    bool coop = false;
    bool canonTool = false;
    bool engineFresh = false;
    std::optional<qint64> tier2Since;
    std::optional<qint64> sessSince;
    bool repeatFull = false;

    // 3
    std::optional<TurnJudgment> judgment;
    bool simple = false;
    std::optional<BuiltPrompt> first;
    std::optional<BuiltPrompt> second;
    PromptOptions fullOptions;

    // 4: the answer, found again by the mark the store gave it: a stop frees the thread
    // before the run ends, and a regenerate then takes the answer's place.
    quint64 answerMark = 0;
    const ChatMessage* answer() const {
        const qsizetype at = thread->indexOfMark(answerMark);
        return at < 0 ? nullptr : &thread->messages.at(at);
    }
    // Where the answer stands now, -1 once it left the thread.
    qsizetype answerAt() const { return thread->indexOfMark(answerMark); }
    // A change of the answer between writes (nobody told; written with the thread's next
    // edit); false when it left the thread.
    bool changeAnswer(const MessageChange& change) {
        return svc.store().amendMessage(*thread, answerMark, change);
    }
    std::unique_ptr<AppTimer> liveBeat;
    std::function<void(bool)> liveMark = [](bool) {};
    // What the answer took stored before it was cut (0: not cut).
    qint64 wholeBytes = 0;

    // 5-6
    AiResult result;
    QString usedPreamble;
    // The preamble the resident engine was sent (P2), when this turn ran on one.
    std::optional<QString> residentPreamble;
    bool reclassed = false;
    bool sessionStored = false;
    bool warmStored = false;
    bool residentStored = false;
    TurnExchange exchange;
    // What the thread says instead of an answer when the turn failed.
    std::optional<ChatMessage> failureNote;
};

QCoro::Task<> AiTurns::runThreadTurn(ThreadPtr thread, QString text, QStringList attachments,
                                     TurnOptions o) {
    const InFlight turning(*this);
    TurnRooms& store = o.store ? *o.store : rooms_;
    const QString key = keyOf(store, thread->id);
    TurnRun r(std::move(thread), store, key);
    r.text = std::move(text);
    r.attachments = std::move(attachments);
    r.o = std::move(o);
    const ChatAppCore* core = r.svc.core();
    r.selfEmail = core ? core->email() : QString();
    if (r.thread->isRoom) {
        if (r.o.sender && !r.o.sender->isEmpty())
            r.sender = r.o.sender;
        else if (!r.selfEmail.isEmpty())
            r.sender = r.selfEmail;
    }
    // Its tool calls are judged by who asked for it: every run of the turn carries the guard.
    r.guard = turnGuard(r.svc, *r.thread, r.sender, r.o.fromOtherAccount);
    // A resident plan makes a hooked run before the engine is asked for; it lasts as long
    // as the turn, however the turn ends (an error, a stop), and no longer.
    const auto planned = qScopeGuard([this, &r] {
        for (const RunHook& hook : r.planHooks) rules_->cancelApprovals(hook);
    });
    co_await storeAsked(r);
    co_await prepareTurn(r);
    co_await judgeAndPrompt(r);
    startAnswer(r);
    try {
        co_await runEngine(r);
        co_await settleAnswer(r);
    } catch (const std::exception& e) {
        log(QStringLiteral("runTurnInThread FAILED: ") + QString::fromUtf8(e.what()));
        if (const auto* setup = dynamic_cast<const ChatSetupNeeded*>(&e)) {
            r.svc.setSetupHint(setup->message());
            r.failureNote =
                ChatMessage(ChatRole::system, u8("ℹ️ ") + setup->message(), r.svc.now());
        } else {
            r.failureNote =
                ChatMessage(ChatRole::system, u8("⚠️ ") + userErrorText(e), r.svc.now());
        }
        r.sessionStored = r.warmStored = r.residentStored = false;
        r.exchange = TurnExchange{};
    }
    co_await endTurn(r);
}

// 1: the user message and the title, stored; a member's room only inside its folder.
QCoro::Task<> AiTurns::storeAsked(TurnRun& r) {
    TurnRooms& svc = r.svc;
    ChatMessage asked(ChatRole::user, r.text, svc.now());
    asked.attachments = r.attachments;
    asked.clientMsgId = r.o.clientMsgId;
    asked.sender = r.sender;
    asked.quotes = r.o.quotes;
    asked.kind = r.o.kind;
    asked.originVid = r.o.originVid;
    const QString& text = r.text;
    auto editing = svc.store().edit(r.thread, [&](ChatThread& t) {
        t.messages.append(asked);
        t.humanAt = svc.now();
        if ((t.title == u8("새 대화") || ChatService::isUnnamedRoomTitle(t.title)) &&
            !text.isEmpty() && (!t.isRoom || t.onboarded))
            t.title = text.size() > 30 ? text.left(30) + u8("…") : text;
    });
    co_await std::move(editing);

    // A member's room works only inside the member's folder on this host, links
    // resolved: a folder anywhere else (an older record's) runs nothing.
    if (svc.isGuestStore()) {
        const QString root = svc.guestMemberRoot().value_or(QString()).trimmed();
        const QString roomFolder = r.thread->folder.value_or(QString()).trimmed();
        const auto resolved = [](const QString& p) {
            return RuleGate::resolvedPath(RuleGate::normalizePath(p, {}));
        };
        if (!roomFolder.isEmpty() &&
            (root.isEmpty() || !RuleGate::isUnder(resolved(roomFolder), resolved(root)))) {
            log(u8("§18 room folder outside the member folder, turn not run: room ") + r.id +
                u8(" folder ") + roomFolder);
            throw AiError(vq::tr(Texts{
                "방 폴더가 멤버 폴더 밖에 있어 이번 턴을 실행하지 않았습니다.",
                "This turn did not run: the room's folder lies outside the member folder.",
                "ルームのフォルダーがメンバーフォルダーの外にあるため、このターンは実行しません"
                "でした。",
                "房间文件夹位于成员文件夹之外，因此未运行本回合。",
                "房間資料夾位於成員資料夾之外，因此未執行本回合。"}));
        }
        // A room brought in whole has no folder: it gets one in the member's folder before
        // its first turn, or the turn does not run.
        if (r.thread->isRoom && roomFolder.isEmpty()) {
            auto making = svc.ensureRoomFolder(r.thread);
            if (!co_await std::move(making)) {
                log(u8("§18 member room without a folder, turn not run: room ") + r.id);
                throw AiError(vq::tr(Texts{
                    "이 방의 폴더를 멤버 폴더에 만들지 못해 이번 턴을 실행하지 않았습니다.",
                    "This turn did not run: the room's folder could not be made in the member "
                    "folder.",
                    "メンバーフォルダーにこのルームのフォルダーを作れなかったため、このターンは"
                    "実行しませんでした。",
                    "无法在成员文件夹中创建此房间的文件夹，因此未运行本回合。",
                    "無法在成員資料夾中建立此房間的資料夾，因此未執行本回合。"}));
            }
        }
    }
}

// 2: the folder, the thread's warm engine or none (one-shot), the room document and
// share, what the engine already holds.
QCoro::Task<> AiTurns::prepareTurn(TurnRun& r) {
    TurnRooms& svc = r.svc;
    const ThreadPtr& thread = r.thread;
    const ChatConfig& config = svc.config();
    const bool remoteHostSet = config.remoteHostVid.has_value() || config.remoteHost.has_value();
    if (thread->isRoom) {
        r.folder = thread->folder.value_or(QString()).trimmed();
    } else if (!remoteHostSet && !borrowed()) {
        // A private chat works in the user's own AI folder.
        auto finding = svc.myAiFolder();
        r.folder = (co_await std::move(finding)).value_or(QString());
    }
    // A guarded turn works only inside its guard: a working folder elsewhere (none at all
    // means wherever the app runs) would hand its tools a place the guard does not cover.
    if (r.guard && !insideGuard(r.folder, r.guard->roots)) {
        log(u8("§18 guarded turn's working folder outside its roots, turn not run: thread ") +
            r.id + u8(" folder ") + (r.folder.isEmpty() ? u8("(none)") : r.folder));
        throw AiError(
            r.folder.isEmpty()
                ? vq::tr(Texts{"이 방에 폴더가 없어 다른 계정의 요청으로 이번 턴을 실행하지 "
                               "않았습니다.",
                               "This turn another account asked for did not run: the room has "
                               "no folder.",
                               "このルームにはフォルダーがないため、他のアカウントの依頼による"
                               "このターンは実行しませんでした。",
                               "此房间没有文件夹，因此未运行其他账户请求的本回合。",
                               "此房間沒有資料夾，因此未執行其他帳戶請求的本回合。"})
                : vq::tr(Texts{"작업 폴더가 허용된 폴더 밖에 있어 이번 턴을 실행하지 않았습니다.",
                               "This turn did not run: the working folder lies outside the "
                               "allowed folders.",
                               "作業フォルダーが許可されたフォルダーの外にあるため、このターンは"
                               "実行しませんでした。",
                               "工作文件夹位于允许的文件夹之外，因此未运行本回合。",
                               "工作資料夾位於允許的資料夾之外，因此未執行本回合。"}));
    }
    r.plan = co_await planResident(svc, thread, r.folder, r.guard);
    if (r.plan && r.plan->runHook.hooked()) r.planHooks << r.plan->runHook;
    const bool roomHost = thread->isRoom && !svc.isClient();
    // A turn another account asked for reaches no other device's engine: it is not told
    // how, and a marker it writes all the same starts nothing (settleAnswer).
    r.coop = roomHost && !r.o.roomOrder && !r.guard;
    r.canonTool = roomHost && !r.folder.isEmpty();
    if (r.canonTool) {
        co_await ensureCanon(svc, thread);
        auto sharing = svc.ensureRoomShare(thread);
        co_await std::move(sharing);
    }

    r.engineFresh = r.plan && (!r.plan->engine || r.plan->engine->book.repeats >= 10);
    if (!r.plan) {
        r.tier2Since = co_await tier2WarmSince(r.key, thread);
        if (!r.tier2Since) r.sessSince = sessionSince(r.key, *thread);
    }
    r.repeatFull = preambleRepeats(r.key) >= 10;
}

// 3: the judgement, the prompt, and the full one a reclassification would need.
QCoro::Task<> AiTurns::judgeAndPrompt(TurnRun& r) {
    const ThreadPtr& thread = r.thread;
    const TurnOptions& o = r.o;
    if (!r.svc.isClient() && !o.roomOrder && (!thread->isRoom || thread->onboarded) &&
        (!o.kind || *o.kind == u"judge_redo"))
        r.judgment = o.forceTask ? TurnJudgment::owner()
                                 : turnJudge().judge(
                                       r.text, !r.attachments.isEmpty() || !o.quotes.isEmpty());
    r.simple = r.judgment && r.judgment->simple;

    PromptOptions po;
    po.store = &r.svc;
    po.aiQueryTool = r.coop;
    po.aiOrderTool = r.coop;
    po.canonTool = r.canonTool;
    po.judgment = r.judgment;
    if (r.plan) {
        if (r.plan->engine) {
            po.since = r.plan->engine->book.since;
            if (!r.engineFresh) po.priorPreamble = r.plan->engine->book.lastPreamble;
        }
    } else {
        po.since = r.tier2Since ? r.tier2Since : r.sessSince;
        if (r.sessSince && !r.repeatFull && preambles_.contains(r.key))
            po.priorPreamble = preambles_.value(r.key);
    }
    r.first = co_await buildPrompt(thread, po);
    // What a resident turn that has to start over sends instead.
    r.fullOptions.store = &r.svc;
    r.fullOptions.aiQueryTool = r.coop;
    r.fullOptions.aiOrderTool = r.coop;
    r.fullOptions.canonTool = r.canonTool;
    if (r.simple && !r.plan) {
        PromptOptions full;
        full.store = &r.svc;
        full.aiQueryTool = r.coop;
        full.aiOrderTool = r.coop;
        full.canonTool = r.canonTool;
        r.second = co_await buildPrompt(thread, full);
    }
}

// 4: the placeholder the answer streams into, and the room's live mark of this AI, at
// once and every 30 s while the turn runs.
void AiTurns::startAnswer(TurnRun& r) {
    const ThreadPtr thread = r.thread;
    ChatMessage placeholder(ChatRole::assistant, QString(), r.svc.now());
    if (thread->isRoom) {
        const auto [label, badge] = executingBot(*thread);
        placeholder.botLabel = label;
        placeholder.botBadge = badge;
    }
    r.answerMark = r.svc.store().appendMarked(*thread, placeholder);

    const QString liveName = thread->isRoom ? r.selfEmail.trimmed() : QString();
    if (liveName.isEmpty()) return;
    const ChatAppCore* core = r.svc.core();
    const qint64 ownVid = core ? core->vid().value_or(0) : 0;
    const QString device = core ? core->hostname() : QString();
    const QString label = placeholder.botLabel.value_or(QString());
    // The room's live marks are the own store's: a key of another store names none.
    const QString id = r.key;
    const int gen = coop_->liveGenOf(id);
    r.liveMark = [this, id, liveName, ownVid, device, label, gen](bool on) {
        // A stop since took this mark down, and the same mark may be a newer turn's now.
        if (coop_->liveGenOf(id) != gen) return;
        coop_->noteAiLive(id, liveName, on, ownVid, false, device, gen, label);
    };
    r.liveMark(true);
    r.liveBeat = time_.every(AiCoop::kBeatMs, this, [mark = r.liveMark] { mark(true); });
}

// 5: the run, streaming into the placeholder; a simple question the AI handed back runs
// again as a task.
QCoro::Task<> AiTurns::runEngine(TurnRun& r) {
    const ThreadPtr& thread = r.thread;
    // The answer grows in the store that holds the thread (its watchers see it); one to
    // another account's turn no further than it may keep.
    RoomStore* store = &r.svc.store();
    const AiProgressFn progress = [store, thread, mark = r.answerMark, simple = r.simple,
                                   foreign = r.o.fromOtherAccount](const QString& reply,
                                                                   const QList<AiAction>& acts) {
        // A simple question's answer stays hidden while it is, or may still become,
        // the line that hands the turn back.
        const QString lead = leftTrimmed(reply);
        const QString marker = QStringLiteral("@@reclass:");
        const bool handBack =
            lead.startsWith(marker) || (!lead.isEmpty() && marker.startsWith(lead));
        QString shown = simple && handBack ? QString() : reply;
        if (foreign) shown = foreignTurnAnswer(shown);
        store->editMessageUnsaved(*thread, mark, [&](ChatMessage& a) {
            a.text = shown;
            a.actions = acts;
        });
    };
    std::optional<QString> session;
    if (r.sessSince) session = sessions_.value(r.key).id;
    // (an if, not a conditional: g++ 12 mishandles co_await inside one)
    if (r.plan) {
        r.result = co_await runAiResident(thread, *r.plan, r.first->text, r.folder, progress,
                                          r.fullOptions);
    } else {
        r.result =
            co_await runRemoteOrLocal(r.svc, thread, r.first->text, r.folder, r.tier2Since,
                                      progress, r.coop, r.coop, r.canonTool, session, r.guard);
    }
    r.usedPreamble = r.first->preamble;
    if (r.plan) r.residentPreamble = r.first->preamble;

    if (!r.simple || r.result.stopped || !isReclassReply(r.result.text)) co_return;
    log(u8("§6bz-164 ") + r.id + u8(": AI 재분류(간단질문 → 작업) — 확인 단계를 붙여 다시 돈다"));
    r.svc.store().editMessageUnsaved(*thread, r.answerMark, [](ChatMessage& a) { a.text.clear(); });
    if (r.plan) {
        // The engine heard the question already: it is told only what is new.
        std::optional<ResidentPlan> again = co_await planResident(r.svc, thread, r.folder, r.guard);
        if (again && again->runHook.hooked()) r.planHooks << again->runHook;
        if (again) r.plan = std::move(again);
        PromptOptions rerun = r.fullOptions;
        rerun.reclassRerun = true;
        if (r.plan->engine) rerun.since = thread->messages.size();
        const BuiltPrompt third = co_await buildPrompt(thread, rerun);
        r.result =
            co_await runAiResident(thread, *r.plan, third.text, r.folder, progress, r.fullOptions);
        r.usedPreamble = third.preamble;
        r.residentPreamble = third.preamble;
    } else {
        r.result =
            co_await runRemoteOrLocal(r.svc, thread, r.second->text, r.folder, std::nullopt,
                                      progress, r.coop, r.coop, r.canonTool, std::nullopt, r.guard);
        r.usedPreamble = r.second->preamble;
    }
    r.reclassed = true;
}

// 6: the answer's labels, the session a follow-up resumes, the exchange and room
// document markers, a member room's name, the engines' bookkeeping.
QCoro::Task<> AiTurns::settleAnswer(TurnRun& r) {
    const ThreadPtr& thread = r.thread;
    const QString& id = r.id;
    const QString& key = r.key;
    const AiResult& result = r.result;
    // Taken away meanwhile (a regenerate after a stop): nothing of it is kept (7 says so).
    if (!r.answer()) co_return;

    if (r.judgment) logTurnJudge(id, *r.judgment, std::nullopt, r.reclassed);
    const AiEngineSpec& spec = engine();
    std::optional<QString> model = result.model;
    if (!model && spec.kind == AiEngineKind::codex) model = thread->modelFor(spec.kind);
    r.changeAnswer([&](ChatMessage& a) {
        if (r.judgment)
            a.judge = r.judgment->display() + (r.reclassed ? u8(" → 작업(AI 재분류)") : QString());
        a.text = result.text;
        if (model && !model->isEmpty())
            a.model = spec.kind == AiEngineKind::claude ? modelTierOf(*model) : *model;
        if (r.o.modelRedo) a.modelRoute = r.o.modelRedo;
    });

    if (!r.plan && !borrowed() &&
        (spec.kind == AiEngineKind::codex || spec.kind == AiEngineKind::antigravity)) {
        if (result.sessionId && !result.sessionId->isEmpty() && !result.stopped) {
            sessions_[key] = Session{*result.sessionId, spec.id, r.answerAt() + 1, {}};
            r.sessionStored = true;
            const int count =
                r.repeatFull ? 0
                : (preambles_.contains(key) && preambles_.value(key) == r.usedPreamble)
                    ? repeats_.value(key, 0) + 1
                    : 0;
            repeats_[key] = count;
            preambles_[key] = r.usedPreamble;
        } else {
            dropSession(key);
        }
    }

    // A query or order for the other devices' AIs, or a proposal of one (none once the
    // app stops: nothing would be there to collect the answers).
    if (r.coop && !runs_.closed())
        r.changeAnswer([&](ChatMessage& a) {
            r.exchange = coop_->takeMarkers(a.text, r.sender.value_or(r.selfEmail));
        });
    else if (r.guard && thread->isRoom && !r.o.roomOrder)
        r.changeAnswer([&](ChatMessage& a) { coop_->dropMarkersOfOtherAccount(a.text, key); });

    if (r.canonTool) {
        CanonMarkers markers = splitCanonMarkers(r.answer()->text);
        if (markers.found) {
            if (!markers.rest.isEmpty())
                r.changeAnswer([&](ChatMessage& a) { a.text = markers.rest; });
            const Json marks = co_await applyCanonMarkers(thread, markers, r.sender);
            r.changeAnswer([&](ChatMessage& a) { a.marks = marks; });
        }
    }

    // A member store's room takes the name its AI settled on.
    if (r.svc.isGuestStore() && thread->isRoom && !thread->onboarded) {
        static const QRegularExpression nameLine(
            QStringLiteral("^\\s*@@room_name:\\s*(.+?)\\s*$"),
            QRegularExpression::MultilineOption | QRegularExpression::UseUnicodePropertiesOption);
        if (const ChatMessage* an = r.answer()) {
            const auto m = nameLine.match(an->text);
            if (m.hasMatch()) {
                // A name the member's turn gives, kept as long as a name.
                const QString name = cappedName(m.captured(1));
                const QString rest =
                    (an->text.left(m.capturedStart()) + an->text.mid(m.capturedEnd())).trimmed();
                r.changeAnswer([&](ChatMessage& a) { a.text = rest; });
                co_await r.svc.renameThread(id, name);
            }
        }
    }

    if (r.o.fromOtherAccount)
        if (const ChatMessage* an = r.answer()) {
            const QString kept = foreignTurnAnswer(an->text);
            if (kept != an->text) {
                r.wholeBytes = room_api::storedTextBytes(an->text);
                log(QStringLiteral("runTurnInThread: the answer to another account's turn in ") +
                    id + QStringLiteral(" cut from ") + QString::number(r.wholeBytes) +
                    QStringLiteral("B to ") + QString::number(room_api::storedTextBytes(kept)) +
                    u'B');
                r.changeAnswer([&](ChatMessage& a) { a.text = kept; });
            }
        }

    r.changeAnswer([&](ChatMessage& a) { a.actions = result.actions; });
    if (!r.plan && borrowed()) {
        warm_[key] = Warm{r.answerAt() + 1, {}};
        r.warmStored = true;
    }
    // The thread's resident engine heard everything up to this answer.
    if (auto engine = residentPool().get(key)) {
        ResidentEngine::Bookkeeping& book = engine->book;
        book.since = r.answerAt() + 1;
        r.residentStored = true;
        if (r.residentPreamble) {
            if (!r.engineFresh && book.lastPreamble == r.residentPreamble) {
                ++book.repeats;
            } else {
                book.lastPreamble = r.residentPreamble;
                book.repeats = 0;
            }
        }
    }
}

// 7: the live beat ends with the turn, the thread is stored (a failed turn's placeholder
// giving way to its note), and a rename of the room's folder that had to wait for the
// engine is done now (not while the app stops); then the bookkeeping names the answer as
// it finally stands, and a room's query or order starts. An answer taken out of the
// thread before it stood (a stop freed the thread and a regenerate followed) is dropped
// with its note, markers and bookkeeping, and said so in the log.
QCoro::Task<> AiTurns::endTurn(TurnRun& r) {
    const ThreadPtr& thread = r.thread;
    const QString& id = r.id;
    r.liveBeat.reset();
    r.liveMark(false);

    if (!r.answer()) {
        log(QStringLiteral("runTurnInThread: the answer's message left thread ") + id +
            (r.failureNote ? QStringLiteral("; its failure note is dropped: ") + r.failureNote->text
                           : QStringLiteral("; the answer is dropped")));
        r.failureNote.reset();
        r.sessionStored = r.warmStored = r.residentStored = false;
        r.exchange = TurnExchange{};
    }
    auto editing = r.svc.store().edit(thread, [&](ChatThread& t) {
        if (!r.failureNote) return;
        const qsizetype at = t.indexOfMark(r.answerMark);
        if (at >= 0) t.messages.removeAt(at);
        t.messages.append(*r.failureNote);
    });
    co_await std::move(editing);
    // What the turn kept in the room, whole: its answer (as long as it was before a cut),
    // or the note in its place.
    if (r.o.answerKept) {
        qint64 kept = 0;
        if (r.failureNote) {
            kept = storedAnswerBytes(*r.failureNote);
        } else if (const ChatMessage* an = r.answer()) {
            kept = storedAnswerBytes(*an);
            if (r.wholeBytes > 0) kept += r.wholeBytes - room_api::storedTextBytes(an->text);
        }
        if (kept > 0) r.o.answerKept(kept);
    }
    if (thread->isRoom && !runs_.closed()) {
        auto renaming = r.svc.flushRoomDirRename(thread);
        co_await std::move(renaming);
    }

    // The answer's place once it is written (-1, naming nothing, when it went meanwhile).
    const qsizetype since = r.answerAt() + 1;
    const QString& key = r.key;
    if (r.sessionStored && sessions_.contains(key)) {
        sessions_[key].since = since;
        sessions_[key].answer = keyAt(*thread, since);
    }
    if (r.warmStored && warm_.contains(key)) {
        warm_[key].since = since;
        warm_[key].answer = keyAt(*thread, since);
    }
    if (r.residentStored)
        if (auto engine = residentPool().get(key)) {
            engine->book.since = since;
            engine->book.lastAnswer = keyAt(*thread, since);
        }
    if (thread->isRoom) coop_->startAfterTurn(key, r.exchange, r.sender.value_or(r.selfEmail));
}

}  // namespace vq::app
