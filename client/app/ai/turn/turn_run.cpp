// One AI turn, and the frame its callers hold around it.
#include <QRegularExpression>

#include "ai/coop/ai_coop.h"
#include "ai/turn/ai_turns.h"
#include "ai/turn/text_util.h"
#include "chat/folders/room_paths.h"
#include "chat/shares/room_shares.h"
#include "util/app_time.h"

namespace vq::app {

using namespace turn_text;

namespace {

// What a failure says about itself.
QString errorText(const std::exception& e) {
    if (const auto* ai = dynamic_cast<const AiError*>(&e)) return ai->message();
    return QString::fromUtf8(e.what());
}

}  // namespace

QCoro::Task<bool> AiTurns::runFramed(QString threadId, std::function<QCoro::Task<>()> body) {
    if (isBusy(threadId)) co_return false;
    const qint64 ticket = service_.turnLedger().enter(threadId);
    emit service_.changed();
    std::optional<QString> failure;
    try {
        co_await body();
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure) {
        ThreadPtr t = service_.findThread(threadId);
        if (t) {
            t->messages.append(
                ChatMessage(ChatRole::system, u8("⚠️ ") + *failure, service_._now()));
            service_._bump(*t);
            co_await service_._persist(t);
        }
    }
    service_.turnLedger().leave(threadId, ticket);
    service_._finishTurn(threadId);
    emit service_.changed();
    co_return true;
}

std::optional<ChatRules::TurnGuard> AiTurns::_turnGuard(ChatService& store,
                                                        const ChatThread& thread,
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
    const ChatAppCore* core = service_.appCore();
    const QString self = core ? core->email().trimmed().toLower() : QString();
    const QString asker = sender.value_or(QString()).trimmed().toLower();
    const bool foreign = fromOtherAccount || (!self.isEmpty() && !asker.isEmpty() && asker != self);
    if (!foreign) return std::nullopt;
    // The room's folder is the one place its file tools reach; the conversation
    // records of this device stay out even when the folder holds them.
    const QString folder = thread.isRoom ? thread.folder.value_or(QString()).trimmed() : QString();
    if (!folder.isEmpty()) g.roots << folder;
    g.chatRoots << service_._dir();
    if (&store != &service_) g.chatRoots << store._dir();
    g.askExec = !service_.publicHostAllowExec();
    return g;
}

namespace {

// Ends a thread's turn guard with the turn, however the turn ends.
struct TurnGuardScope {
    TurnGuardScope(ChatRules& rules, QString id, std::optional<ChatRules::TurnGuard> guard)
        : rules(rules), id(std::move(id)) {
        rules.guardTurn(this->id, std::move(guard));
    }
    ~TurnGuardScope() { rules.guardTurn(id, std::nullopt); }
    TurnGuardScope(const TurnGuardScope&) = delete;
    TurnGuardScope& operator=(const TurnGuardScope&) = delete;
    ChatRules& rules;
    QString id;
};

}  // namespace

QCoro::Task<> AiTurns::_runTurn(ThreadPtr thread, QString text, QStringList attachments,
                                TurnOptions o) {
    const InFlight turning(*this);
    // The thread is stored where it lives: a member's store keeps its own records.
    ChatService& svc = o.store ? *o.store : service_;
    const ChatAppCore* core = svc.appCore();
    const QString selfEmail = core ? core->email() : QString();
    const QString id = thread->id;

    // 1-4: the user message, the title, stored.
    std::optional<QString> sender;
    if (thread->isRoom) {
        if (o.sender && !o.sender->isEmpty())
            sender = o.sender;
        else if (!selfEmail.isEmpty())
            sender = selfEmail;
    }
    // From here to the end of the turn its tool calls are judged by who asked for it.
    const TurnGuardScope guard(*rules_, id, _turnGuard(svc, *thread, sender, o.fromOtherAccount));
    {
        ChatMessage m(ChatRole::user, text, svc._now());
        m.attachments = attachments;
        m.clientMsgId = o.clientMsgId;
        m.sender = sender;
        m.quotes = o.quotes;
        m.kind = o.kind;
        m.originVid = o.originVid;
        thread->messages.append(m);
        thread->humanAt = svc._now();
    }
    if ((thread->title == u8("새 대화") || ChatService::isUnnamedRoomTitle(thread->title)) &&
        !text.isEmpty() && (!thread->isRoom || thread->onboarded))
        thread->title = text.size() > 30 ? text.left(30) + u8("…") : text;
    svc._bump(*thread);
    co_await svc._persist(thread);

    // A member's room works only inside the member's folder on this host, links
    // resolved: a folder anywhere else (an older record's) runs nothing.
    if (svc.isGuestStore()) {
        const QString root = svc.guestMemberRoot().value_or(QString()).trimmed();
        const QString roomFolder = thread->folder.value_or(QString()).trimmed();
        const auto resolved = [](const QString& p) {
            return RuleGate::resolvedPath(RuleGate::normalizePath(p, {}));
        };
        if (!roomFolder.isEmpty() &&
            (root.isEmpty() || !RuleGate::isUnder(resolved(roomFolder), resolved(root)))) {
            log(u8("§18 room folder outside the member folder, turn not run: room ") + id +
                u8(" folder ") + roomFolder);
            throw AiError(u8("방 폴더가 멤버 폴더 밖에 있어 이번 턴을 실행하지 않았습니다."));
        }
    }

    // 5-8: the folder, the tools, what the engine already holds.
    const ChatConfig& config = svc.config();
    const bool remoteHostSet = config.remoteHostVid.has_value() || config.remoteHost.has_value();
    QString folder;
    if (thread->isRoom) {
        folder = thread->folder.value_or(QString()).trimmed();
    } else if (!remoteHostSet && !borrowed()) {
        // A private chat works in the user's own AI folder.
        auto finding = svc._myAiFolder();
        folder = (co_await std::move(finding)).value_or(QString());
    }
    // 6: the thread's warm engine, or none (one-shot).
    std::optional<ResidentPlan> plan = co_await _planResident(thread, folder);
    const bool roomHost = thread->isRoom && !svc.isClient();
    const bool coop = roomHost && !o.roomOrder;
    const bool canonTool = roomHost && !folder.isEmpty();
    if (canonTool) {
        co_await _ensureCanon(thread);
        auto sharing = ensureRoomShareFolder(svc, thread);
        co_await std::move(sharing);
    }

    // 8: what the engine already holds.
    const bool engineFresh = plan && (!plan->engine || plan->engine->book.repeats >= 10);
    std::optional<qint64> tier2Since;
    std::optional<qint64> sessSince;
    if (!plan) {
        tier2Since = co_await _tier2WarmSince(thread);
        if (!tier2Since) sessSince = _sessionSince(*thread);
    }
    const bool repeatFull = preambleRepeats(id) >= 10;

    // 9: the judgement.
    std::optional<TurnJudgment> judgment;
    if (!svc.isClient() && !o.roomOrder && (!thread->isRoom || thread->onboarded) &&
        (!o.kind || *o.kind == u"judge_redo"))
        judgment = o.forceTask
                       ? TurnJudgment::owner()
                       : _turnJudge().judge(text, !attachments.isEmpty() || !o.quotes.isEmpty());
    const bool simple = judgment && judgment->simple;

    // 10: the prompt, and the full one a reclassification would need.
    PromptOptions po;
    po.aiQueryTool = coop;
    po.aiOrderTool = coop;
    po.canonTool = canonTool;
    po.judgment = judgment;
    if (plan) {
        if (plan->engine) {
            po.since = plan->engine->book.since;
            if (!engineFresh) po.priorPreamble = plan->engine->book.lastPreamble;
        }
    } else {
        po.since = tier2Since ? tier2Since : sessSince;
        if (sessSince && !repeatFull && preambles_.contains(id))
            po.priorPreamble = preambles_.value(id);
    }
    const BuiltPrompt first = co_await _buildPrompt(thread, po);
    // What a resident turn that has to start over sends instead.
    PromptOptions fullOptions;
    fullOptions.aiQueryTool = coop;
    fullOptions.aiOrderTool = coop;
    fullOptions.canonTool = canonTool;
    std::optional<BuiltPrompt> second;
    if (simple && !plan) {
        PromptOptions full;
        full.aiQueryTool = coop;
        full.aiOrderTool = coop;
        full.canonTool = canonTool;
        second = co_await _buildPrompt(thread, full);
    }

    // 11: the placeholder the answer streams into.
    ChatMessage placeholder(ChatRole::assistant, QString(), svc._now());
    if (thread->isRoom) {
        const auto [label, badge] = _executingBot(*thread);
        placeholder.botLabel = label;
        placeholder.botBadge = badge;
    }
    const qsizetype idx = thread->messages.size();
    thread->messages.append(placeholder);
    // The answer is found again by its place; messages only ever arrive after it.
    const std::function<ChatMessage*()> answer = [thread, idx]() -> ChatMessage* {
        return idx < thread->messages.size() ? &thread->messages[idx] : nullptr;
    };

    bool sessionStored = false, warmStored = false, residentStored = false;
    // 12: the room's live mark of this AI, at once and every 30 s while the turn runs.
    const QString liveName = thread->isRoom ? selfEmail.trimmed() : QString();
    std::unique_ptr<AppTimer> liveBeat;
    std::function<void(bool)> liveMark = [](bool) {};
    if (!liveName.isEmpty()) {
        const qint64 ownVid = core ? core->vid().value_or(0) : 0;
        const QString device = core ? core->hostname() : QString();
        const QString label = placeholder.botLabel.value_or(QString());
        const int gen = coop_->liveGenOf(id);
        liveMark = [this, id, liveName, ownVid, device, label, gen](bool on) {
            coop_->noteAiLive(id, liveName, on, ownVid, false, device,
                              on ? std::optional<int>(gen) : std::nullopt, label);
        };
        liveMark(true);
        liveBeat = time_.every(AiCoop::kBeatMs, this, [liveMark] { liveMark(true); });
    }
    TurnExchange exchange;
    try {
        svc._bump(*thread);

        // 13-14: the run, streaming into the placeholder.
        const AiProgressFn progress = [this, thread, answer, simple](const QString& reply,
                                                                     const QList<AiAction>& acts) {
            ChatMessage* a = answer();
            if (!a) return;
            // A simple question's answer stays hidden while it is, or may still become,
            // the line that hands the turn back.
            const QString lead = leftTrimmed(reply);
            const QString marker = QStringLiteral("@@reclass:");
            const bool handBack =
                lead.startsWith(marker) || (!lead.isEmpty() && marker.startsWith(lead));
            a->text = simple && handBack ? QString() : reply;
            a->actions = acts;
            service_._bump(*thread);
        };
        std::optional<QString> session;
        if (sessSince) session = sessions_.value(id).id;
        // (an if, not a conditional: g++ 12 mishandles co_await inside one)
        AiResult result;
        if (plan)
            result =
                co_await _runAiResident(thread, *plan, first.text, folder, progress, fullOptions);
        else
            result = co_await _runRemoteOrLocal(thread, first.text, folder, tier2Since, progress,
                                                coop, coop, canonTool, session);
        QString usedPreamble = first.preamble;
        // The preamble the resident engine was sent (P2), when this turn ran on one.
        std::optional<QString> residentPreamble;
        if (plan) residentPreamble = first.preamble;

        // 15: a simple question the AI handed back runs again as a task.
        bool reclassed = false;
        if (simple && !result.stopped && isReclassReply(result.text)) {
            log(u8("§6bz-164 ") + id +
                u8(": AI 재분류(간단질문 → 작업) — 확인 단계를 붙여 다시 돈다"));
            if (ChatMessage* a = answer()) a->text.clear();
            svc._bump(*thread);
            if (plan) {
                // The engine heard the question already: it is told only what is new.
                std::optional<ResidentPlan> again = co_await _planResident(thread, folder);
                if (again) plan = std::move(again);
                PromptOptions rerun = fullOptions;
                rerun.reclassRerun = true;
                if (plan->engine) rerun.since = thread->messages.size();
                const BuiltPrompt third = co_await _buildPrompt(thread, rerun);
                result = co_await _runAiResident(thread, *plan, third.text, folder, progress,
                                                 fullOptions);
                usedPreamble = third.preamble;
                residentPreamble = third.preamble;
            } else {
                result = co_await _runRemoteOrLocal(thread, second->text, folder, std::nullopt,
                                                    progress, coop, coop, canonTool, std::nullopt);
                usedPreamble = second->preamble;
            }
            reclassed = true;
        }
        ChatMessage* a = answer();
        if (!a) throw AiError(QStringLiteral("the answer left the thread"));

        // 16-17: labels.
        if (judgment) {
            a->judge = judgment->display() + (reclassed ? u8(" → 작업(AI 재분류)") : QString());
            _logTurnJudge(id, *judgment, std::nullopt, reclassed);
        }
        a->text = result.text;
        const AiEngineSpec& spec = engine();
        std::optional<QString> model = result.model;
        if (!model && spec.kind == AiEngineKind::codex) model = thread->modelFor(spec.kind);
        if (model && !model->isEmpty())
            a->model = spec.kind == AiEngineKind::claude ? modelTierOf(*model) : *model;

        // 18: the engine session a follow-up resumes.
        if (!plan && !borrowed() &&
            (spec.kind == AiEngineKind::codex || spec.kind == AiEngineKind::antigravity)) {
            if (result.sessionId && !result.sessionId->isEmpty() && !result.stopped) {
                sessions_[id] = Session{*result.sessionId, spec.id, idx + 1, {}};
                sessionStored = true;
                const int count =
                    repeatFull ? 0
                    : (preambles_.contains(id) && preambles_.value(id) == usedPreamble)
                        ? repeats_.value(id, 0) + 1
                        : 0;
                repeats_[id] = count;
                preambles_[id] = usedPreamble;
            } else {
                _dropSession(id);
            }
        }

        // 19
        if (o.modelRedo) a->modelRoute = o.modelRedo;

        // 20: a query or order for the other devices' AIs, or a proposal of one (none
        // once the app stops: nothing would be there to collect the answers).
        if (coop && !runs_.closed())
            exchange = coop_->takeMarkers(a->text, sender.value_or(selfEmail));

        // 21: the room document's markers.
        if (canonTool) {
            CanonMarkers markers = splitCanonMarkers(a->text);
            if (markers.found) {
                if (!markers.rest.isEmpty()) a->text = markers.rest;
                const Json marks = co_await _applyCanonMarkers(thread, markers, sender);
                if (ChatMessage* again = answer()) again->marks = marks;
            }
        }

        // 22: a member store's room takes the name its AI settled on.
        if (svc.isGuestStore() && thread->isRoom && !thread->onboarded) {
            static const QRegularExpression nameLine(
                QStringLiteral("^\\s*@@room_name:\\s*(.+?)\\s*$"),
                QRegularExpression::MultilineOption |
                    QRegularExpression::UseUnicodePropertiesOption);
            ChatMessage* an = answer();
            if (an) {
                const auto m = nameLine.match(an->text);
                if (m.hasMatch()) {
                    const QString name = m.captured(1);
                    an->text = (an->text.left(m.capturedStart()) + an->text.mid(m.capturedEnd()))
                                   .trimmed();
                    co_await svc.renameThread(id, name);
                }
            }
        }

        // 23-24
        if (ChatMessage* an = answer()) an->actions = result.actions;
        if (!plan && borrowed()) {
            warm_[id] = Warm{idx + 1, {}};
            warmStored = true;
        }
        // 25: the thread's resident engine heard everything up to this answer.
        if (auto engine = residentPool().get(id)) {
            ResidentEngine::Bookkeeping& book = engine->book;
            book.since = idx + 1;
            residentStored = true;
            if (residentPreamble) {
                if (!engineFresh && book.lastPreamble == residentPreamble) {
                    ++book.repeats;
                } else {
                    book.lastPreamble = residentPreamble;
                    book.repeats = 0;
                }
            }
        }
    } catch (const std::exception& e) {
        if (idx < thread->messages.size()) thread->messages.removeAt(idx);
        const QString error = errorText(e);
        log(QStringLiteral("runTurnInThread FAILED: ") + error);
        if (const auto* setup = dynamic_cast<const ChatSetupNeeded*>(&e)) {
            svc.setSetupHint(setup->message());
            thread->messages.append(
                ChatMessage(ChatRole::system, u8("ℹ️ ") + setup->message(), svc._now()));
        } else {
            thread->messages.append(
                ChatMessage(ChatRole::system, u8("⚠️ ") + error, svc._now()));
        }
        sessionStored = warmStored = residentStored = false;
        exchange = TurnExchange{};
    }
    liveBeat.reset();
    liveMark(false);

    // Always: the live beat ends with the turn, the thread is stored, and a rename of the
    // room's folder that had to wait for the engine is done now (not while the app stops).
    svc._bump(*thread);
    co_await svc._persist(thread);
    if (thread->isRoom && !runs_.closed()) {
        auto renaming = svc._flushPendingRoomDirRename(thread);
        co_await std::move(renaming);
    }

    // The session and warm state name the answer as it finally stands.
    if (sessionStored && sessions_.contains(id)) sessions_[id].answer = keyAt(*thread, idx + 1);
    if (warmStored && warm_.contains(id)) warm_[id].answer = keyAt(*thread, idx + 1);
    if (residentStored)
        if (auto engine = residentPool().get(id)) engine->book.lastAnswer = keyAt(*thread, idx + 1);
    // Afterwards (rooms): the query or order starts, or the proposal waits for the user.
    if (thread->isRoom) coop_->startAfterTurn(id, exchange, sender.value_or(selfEmail));
}

}  // namespace vq::app
