#pragma once
// AiTurns: the AI of one chat store (the main service, or later each member store). It
// answers the messages of the threads the store holds and is the chat service's AI
// port (chat_seams.h) and the room host's face of it (room_host_ai.h). It reaches the
// rooms only through TurnRooms (chat/turn_rooms.h): its own store's, or for a turn a
// guest store asked for, that store's.
//
// One turn (runThreadTurn), in order:
//   user message stored ─▶ title ─▶ folder ─▶ room document ensured ─▶ session /
//   warm state ─▶ judgement ─▶ prompt (and a second one for a simple question) ─▶
//   placeholder answer ─▶ engine run streaming into it ─▶ re-run when the AI
//   reclassified a simple question ─▶ labels (jdg, mdl, mdr) ─▶ session bookkeeping ─▶
//   room-document markers ─▶ room name ─▶ stored
// A failure after the placeholder removes it and posts one "ℹ️ " (setup needed) or
// "⚠️ " message; the user message always stays.
//
// Callers hold the turn frame around it (busy ledger in, turn, out, finishTurn): the
// chat service's runTurnInThread does so itself; regeneration, model redo and
// reclassification use runFramed.
//
// One AI serves several stores (the device's own and the member stores of a public
// host), and two stores may hold the same thread id: everything a thread's turn leaves
// here (its runs, its resident engine, its session memory, its tool guard) is kept under
// keyOf(store, thread), never under the id alone.
//
// Where later work plugs in (each a clearly named private hook below): resident
// engines (planResident / runAiResident), rules (mergedRules, the run hook in
// engineContext), AI between devices (live marks, query/order markers, exchange
// cancellation), background jobs (the prompt's job block).
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ai/engine/ai_engine.h"
#include "ai/engines/resident_pool.h"
#include "ai/host/host_load.h"
#include "ai/jobs/bg_job_watch.h"
#include "ai/jobs/talk_job_watch.h"
#include "ai/rules/chat_rules.h"
#include "ai/run/ai_seams.h"
#include "ai/run/engine_runner.h"
#include "ai/run/run_registry.h"
#include "ai/turn/prompt_builder.h"
#include "ai/turn/room_canon.h"
#include "ai/turn/room_host_ai.h"
#include "ai/turn/turn_judge.h"
#include "chat/chat_seams.h"
#include "chat/turn_rooms.h"
#include "util/signal_wait.h"

namespace vq::app {

class AiCoop;
class AppTime;

// What a caller hands a turn besides the thread, text and attachments.
struct TurnOptions {
    std::optional<QString> clientMsgId;
    bool forceTask = false;
    // "model_redo" and "judge_redo" from the ladder; other callers name their own.
    std::optional<QString> kind;
    std::optional<QString> modelRedo;
    QList<ChatQuote> quotes;
    // An order handed down from a parent room.
    bool roomOrder = false;
    std::optional<QString> sender;
    qint64 originVid = 0;
    // The rooms of the store that holds the thread (this AI's own store when none), and
    // whether a device of another account asked for the turn.
    TurnRooms* store = nullptr;
    bool fromOtherAccount = false;
    // Told what the turn's answer takes stored, whole (TurnRequest::answerKept).
    std::function<void(qint64 bytes)> answerKept{};
};

// What the answer to a turn another account asked for keeps in the room: the answer
// itself when it fits what one of that account's messages may keep, else its lead and a
// note at the cut saying how long it was (in the app's language).
QString foreignTurnAnswer(const QString& text);

// How a turn runs on the thread's resident engine: the engine's argument list and
// protocol, the configuration it must have been started with, and the running engine
// when it can take the turn as it is.
struct ResidentPlan {
    QStringList argv;
    ResidentMode mode = ResidentMode::none;
    QString signature;
    // The hooked run the plan registered (its engine's hook names it, its arguments are
    // part of argv) and the guard it holds the turn to; the turn that made the plan ends
    // it.
    RunHook runHook;
    std::shared_ptr<ResidentEngine> engine;
    EngineEnv env;
    std::optional<QString> model;
};

// One folder this device shares, as the prompt lists it.
struct TurnShare {
    QString name;
    QString path;
    bool received = false;  // a share another account gave this device
};

// What the prompt says about this device beyond the chat service's core.
class TurnDeviceFacts {
  public:
    virtual ~TurnDeviceFacts() = default;
    // This device's overlay IPv4, "" without a tunnel.
    virtual QString overlayIpv4() const = 0;
    virtual QList<TurnShare> shares() const = 0;
};

// The options of one prompt.
struct PromptOptions {
    bool aiOrderTool = false;
    bool aiQueryTool = false;
    bool canonTool = false;
    std::optional<TurnJudgment> judgment;
    std::optional<QString> priorPreamble;
    bool reclassRerun = false;
    std::optional<qint64> since;
    // The store that holds the thread (this AI's own when none).
    TurnRooms* store = nullptr;
};

class AiTurns : public QObject, public ChatAiPort, public RoomHostAi, private AiCoreSeam {
    Q_OBJECT
  public:
    struct Options {
        // The harness and the judge's rules (Qt resources of the app; a file in tests).
        QString harnessPath = QStringLiteral(":/assets/chat_harness.md");
        QString judgePath = QStringLiteral(":/assets/turn_judge.md");
        // The machine's memory, which sizes the pool of resident engines.
        std::function<std::optional<qint64>()> memoryBytes = [] { return SystemMemory::total(); };
        // Whether turns may keep their engine running between them.
        bool residentEngines = true;
        // Whether memory is too low for another resident engine; unset, the memory
        // watchdog's critical level says so.
        std::function<bool()> memoryLow;
        // The time limit of every background job.
        qint64 bgJobLimitSecs = BgJobStore::kDefaultLimitSecs;
        // The room channel's root, whose requests the talk watch mirrors too.
        std::function<std::optional<QString>()> talkRoot;
    };

    AiTurns(AppTime& time, TurnRooms& rooms, TurnDeviceFacts* facts, Options options);
    AiTurns(AppTime& time, TurnRooms& rooms, TurnDeviceFacts* facts)
        : AiTurns(time, rooms, facts, Options{}) {}
    ~AiTurns() override;

    // ---- the chat service's port
    QCoro::Task<> runTurn(TurnRooms& rooms, TurnRequest request) override;
    void dropResident(TurnRooms& rooms, const QString& threadId, bool force) override;
    void dropAllResident(bool force) override;
    void endRuns() override;
    bool drainRuns(std::chrono::milliseconds limit) override;
    void cancelAllAiQueries() override;
    void dropAllSessions() override;
    void startJobWatchers(TurnRooms& rooms) override;
    QString lowMemoryNotice() const override { return watchdog_.notice().value_or(QString()); }
    void checkMemory() override { watchdog_.check(); }
    void scanAiQueries(const QString& roomId) override;
    bool aiQueryPendingIn(const QString& roomId) const override;

    // ---- the room host's face
    int stopThread(const QString& key) override;
    int stopThreadIn(TurnRooms& store, const QString& threadId) override;
    QCoro::Task<> setThreadModel(TurnRooms& store, QString threadId, QString model) override;
    QCoro::Task<> raiseThreadModel(TurnRooms& store, QString threadId, QString why) override;
    QCoro::Task<> lowerThreadModel(TurnRooms& store, QString threadId, QString why) override;
    QCoro::Task<> switchModelNow(TurnRooms& store, QString threadId, QString model,
                                 QString why) override;
    QCoro::Task<> reclassAsTask(TurnRooms& store, QString threadId, QString why) override;
    QCoro::Task<> regenerateHeld(TurnRooms& store, QString threadId, bool fromOtherAccount,
                                 std::function<void(qint64)> answerKept = {}) override;
    QCoro::Task<AiResult> computeChat(QString prompt, QString runKey, AiProgressFn onProgress,
                                      bool fromOtherAccount) override;
    QCoro::Task<AiResult> runGuestCompute(QString prompt, std::optional<qint64> usageKey,
                                          QString runKey, QString residentKey,
                                          AiProgressFn onProgress, bool warm,
                                          bool fromOtherAccount) override;
    std::optional<QString> acceptAiResponse(const QString& roomId, const QString& qid,
                                            const QString& email, qint64 vid, const QString& text,
                                            bool declined, const QString& kind,
                                            bool final) override;
    std::optional<QString> acceptAiLiveBeat(const QString& roomId, const QString& cid,
                                            const QString& dev, const QString& email,
                                            const QString& job, qint64 vid, bool live,
                                            const QString& order, qint64 lvid,
                                            const QString& jobLabel) override;
    std::optional<QString> acceptGuestTurnReply(const QString& roomId, const QString& cid,
                                                const QString& email, qint64 vid, qint64 lvid,
                                                const QString& text,
                                                const QList<AiAction>& actions) override;
    QCoro::Task<AiResult> runDispatch(QString prompt, QString runKey, QString cwd,
                                      AiProgressFn onProgress) override;
    ApprovalAnswer resolveApprovalIn(TurnRooms& store, const std::optional<QString>& room,
                                     const QString& id, bool ok) override;
    QList<nlohmann::ordered_json> ruleAuditJson(int n) override;

    // ---- AI between devices: exchanges, live marks, proposals, the stop of a room
    AiCoop& coop() { return *coop_; }
    // The user's stop of a room.
    QCoro::Task<> stop(QString roomId);

    // ---- rules: the rules block, the approval hook, approvals, audit and enforcement
    ChatRules& rules() { return *rules_; }

    // ---- background and room talk jobs
    BgJobWatcher& bgJobs() { return *bgJobs_; }
    TalkJobWatcher& talkJobs() { return *talkJobs_; }

    // ---- turns
    QCoro::Task<> runThreadTurn(ThreadPtr thread, QString text, QStringList attachments,
                                TurnOptions options);
    // The frame around a turn of a thread `store` holds: its busy ledger, the body, a
    // failure as "⚠️ " message, out of the ledger, finishTurn. False (nothing run) when
    // the thread is busy.
    QCoro::Task<bool> runFramed(TurnRooms& store, QString threadId,
                                std::function<QCoro::Task<>()> body);
    // The text of the newest plain answer at or after index `from`, or "".
    static QString lastPlainAssistantText(const ChatThread& thread, qsizetype from);
    static QString aiFailText(const QString& name, const QString& error);
    static QString aiFailReason(const QString& error);
    // What a room or the user reads of a failure, in the app's language: a host's refusal
    // of a run or of a call worded here with what the host said, any other failure as its
    // own text. Logs keep what() as it stands.
    static QString userErrorText(const std::exception& e);

    // ---- the ladder and regeneration
    // The store this AI was made for (the device's own rooms).
    TurnRooms& ownStore() const { return rooms_; }
    QCoro::Task<> regenerate();
    QCoro::Task<> regenerateInThread(QString threadId);
    void logModelFeedback(const QString& threadId, const QString& op,
                          const std::optional<QString>& from, const QString& to,
                          const std::optional<QString>& why);

    // ---- prompts
    QCoro::Task<BuiltPrompt> buildPrompt(ThreadPtr thread, PromptOptions options);

    // ---- engine runs and sessions
    QCoro::Task<AiResult> runAi(RunRequest request);
    // An answer of the account's room host ("/compute"); `otherAccount`: the prompt
    // carries another account's text, which the host answers without tools in a folder of
    // its own (an engine that has no such form declines it).
    QCoro::Task<AiResult> runRemoteCompute(QString prompt, QString runKey, bool otherAccount);
    // By key (keyOf): a thread of this AI's own store is keyed by its id.
    int preambleRepeats(const QString& key) const { return repeats_.value(key, 0); }
    // The key of a thread of `store`: its id in this AI's own store, else the id behind
    // the store's scope (a thread id never holds the ':' between them).
    QString keyOf(const TurnRooms& store, const QString& threadId) const;
    // The thread of `store` a key names; none for a key of another store.
    std::optional<QString> threadOfKey(const TurnRooms& store, const QString& key) const;
    RunRegistry& runs() { return runs_; }

    // ---- resident engines
    static constexpr qint64 kResidentBanMs = 10 * 60'000;
    ResidentPool& residentPool() { return *pool_; }
    HostLoad& hostLoad() { return load_; }
    const AiEngineSpec& engine() const;
    // Whether inference is borrowed from the account's room host.
    bool borrowed() const;
    // The bot label and badge of answers this device writes into a room.
    std::pair<QString, QString> executingBot(const ChatThread& thread) const;

  private:
    // AiCoreSeam: engine runs log to the store's log and write nothing else.
    void log(const QString& line) override { rooms_.log(line); }
    QString chatDir() const override { return rooms_.storeDir(); }
    TurnRooms& storeOf(const PromptOptions& o) const { return o.store ? *o.store : rooms_; }
    // Where a run may work when its folder cannot be used: a guarded run works in its
    // folder, inside its guard, or not at all.
    static CwdUse cwdUseOf(const std::optional<RunGuard>& guard) {
        return guard ? CwdUse::required : CwdUse::fallBack;
    }

    void syncEngineContext();
    void makeJobWatches();
    QString appFile(const QString& name) const;
    void appendJsonLine(const QString& name, const QByteArray& line, const char* failure);
    static QString answerKey(const ChatMessage& m);
    QString keyAt(const ChatThread& thread, qint64 since) const;

    // ---- turns
    // How a turn's tool calls are guarded when it is not the account's own: asked for by
    // another account (its request, or a sender that is not the account), or run in a
    // member's store. None for the account's own turns.
    std::optional<ChatRules::TurnGuard> turnGuard(TurnRooms& store, const ChatThread& thread,
                                                  const std::optional<QString>& sender,
                                                  bool fromOtherAccount);

    // ---- the ladder and regeneration
    QCoro::Task<> redoTurnWithModel(TurnRooms& store, ThreadPtr thread, QString model);
    QCoro::Task<> regenInThread(TurnRooms& store, ThreadPtr thread, bool fromOtherAccount,
                                std::function<void(qint64)> answerKept = {});
    QString ladderBase(const ChatThread& thread, const ChatMessage* message,
                       const QList<ModelChoice>& choices) const;

    // ---- prompts
    QString harnessText(bool hasFolder, const QString& folder, bool room,
                        const QString& parentFolder, bool simple);
    std::optional<QString> writeSharesIndex(const QString& content);
    QString meetingLinksFor(const ChatThread& thread, const QStringList& attachments) const;

    // ---- the room document
    std::optional<QString> findCanon(const ChatThread& thread) const;
    QCoro::Task<std::optional<QString>> ensureCanon(TurnRooms& store, ThreadPtr thread);
    QCoro::Task<Json> applyCanonMarkers(ThreadPtr thread, CanonMarkers markers,
                                        std::optional<QString> sender);
    QString canonBlockFor(const TurnRooms& store, const ChatThread& thread) const;
    QString parentCanonBlockFor(const TurnRooms& store, const ChatThread& thread) const;
    QString dateStr() const;

    // ---- the judge
    const TurnJudge& turnJudge();
    void logTurnJudge(const QString& threadId, const TurnJudgment& judgment,
                      const std::optional<QString>& correctedBy = std::nullopt,
                      bool reclassed = false);

    // ---- engine runs and sessions
    QCoro::Task<AiResult> runRemoteOrLocal(TurnRooms& store, ThreadPtr thread, QString prompt,
                                           QString cwd, std::optional<qint64> tier2Since,
                                           AiProgressFn progress, bool queryTool, bool orderTool,
                                           bool canonTool, std::optional<QString> session,
                                           std::optional<RunGuard> guard);
    // By the thread's key (keyOf).
    std::optional<qint64> sessionSince(const QString& key, const ChatThread& thread);
    QCoro::Task<std::optional<qint64>> tier2WarmSince(QString key, ThreadPtr thread);
    void dropSession(const QString& key);

    // ---- resident engines
    // The plan of a warm process for a thread of `store`; none runs the turn one-shot
    // (also a guarded turn the engine's hook cannot take: the one-shot road decides it).
    // Throws GuardRefused for a guarded turn this engine cannot hold.
    QCoro::Task<std::optional<ResidentPlan>> planResident(TurnRooms& store, ThreadPtr thread,
                                                          QString cwd,
                                                          std::optional<RunGuard> guard);
    // The turn on the plan's engine (started cold when it has none); falls back once to a
    // one-shot run when the engine cannot answer. `full` builds the whole prompt again
    // for that run after a warm turn (its store is the thread's).
    QCoro::Task<AiResult> runAiResident(ThreadPtr thread, ResidentPlan plan, QString prompt,
                                        QString cwd, AiProgressFn progress, PromptOptions full);
    // Its engine at the plan's model: switched in place, or none (a new one is needed).
    // `key`: the thread's (keyOf).
    QCoro::Task<std::shared_ptr<ResidentEngine>> residentAtModel(QString key, ResidentPlan plan);
    // A cold start of the plan's engine; none when it failed (counted against the kind).
    QCoro::Task<std::shared_ptr<ResidentEngine>> startResident(QString key, ResidentPlan plan,
                                                               QString cwd);
    bool residentBanned(AiEngineKind kind);
    void residentFailed(AiEngineKind kind);

    // A turn or run in flight, for the app's stop to wait for (drainRuns).
    class InFlight {
      public:
        explicit InFlight(AiTurns& ai) : ai_(ai) { ++ai_.inFlight_; }
        ~InFlight() {
            if (--ai_.inFlight_ == 0) emit ai_.inFlightEnded_.fired();
        }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

      private:
        AiTurns& ai_;
    };
    int inFlight_ = 0;
    AnyOf inFlightEnded_;

    // The phases of runThreadTurn (turn_run.cpp) and what they hand on to each other.
    struct TurnRun;
    QCoro::Task<> storeAsked(TurnRun& r);
    QCoro::Task<> prepareTurn(TurnRun& r);
    QCoro::Task<> judgeAndPrompt(TurnRun& r);
    void startAnswer(TurnRun& r);
    QCoro::Task<> runEngine(TurnRun& r);
    QCoro::Task<> settleAnswer(TurnRun& r);
    QCoro::Task<> endTurn(TurnRun& r);

    // ---- hooks for later work
    // Rules: the rules block of the prompt. The room's own folder is the most specific
    // layer; a sub-room's parent (main) room folder lies below it.
    QString mergedRules(bool dev, const QString& folder, const QString& parentFolder, bool chat) {
        return rules_->mergedRules(dev, parentFolder, folder, chat);
    }

    AppTime& time_;
    TurnRooms& rooms_;
    TurnDeviceFacts* facts_;
    Options opt_;
    RunRegistry runs_;
    EngineContext ctx_;
    std::unique_ptr<EngineRunner> runner_;
    HostLoad load_;
    MemoryWatchdog watchdog_;
    std::unique_ptr<ResidentPool> pool_;
    // Failed cold starts in a row, and the end of a kind's ban from resident runs
    // (monotonic ms), by engine kind.
    QHash<int, int> residentFails_;
    QHash<int, qint64> residentBanUntil_;
    std::unique_ptr<ChatRules> rules_;
    std::unique_ptr<AiCoop> coop_;

    // Engine sessions (codex, antigravity), by thread key.
    struct Session {
        QString id;
        QString engineId;
        qint64 since = 0;
        QString answer;  // answerKey of the message at since - 1
    };
    QHash<QString, Session> sessions_;
    QHash<QString, QString> preambles_;
    QHash<QString, int> repeats_;
    // Borrowed inference: what the room host already holds, by thread key.
    struct Warm {
        qint64 since = 0;
        QString answer;
    };
    QHash<QString, Warm> warm_;

    std::optional<QString> harness_;
    std::optional<TurnJudge> judge_;
    std::optional<QString> sharesIndexWritten_;

    // Last: the watches end first, while the turn they start runs still stand.
    class JobsFace;
    std::unique_ptr<JobsHost> jobsHost_;
    std::unique_ptr<BgJobWatcher> bgJobs_;
    std::unique_ptr<TalkJobWatcher> talkJobs_;
};

}  // namespace vq::app
