#pragma once
// AiCoop: AI work between the devices of a room, for one chat store.
//
// On the room's host an answer that ends with a marker line becomes an exchange:
//
//   marker ─▶ "ai_query"/"ai_order" posted ─▶ own-account bots driven over POST /dispatch
//          │                                 other members answer on POST /airesponse
//          └─▶ every expected answer in (or the 5/15 min deadline) ─▶ one synthesis turn
//
// An order to a sub-room ("@@ai_order@방:<sub>: …") runs a turn in that sub-room and
// reports back; the synthesis may hand the next stage to another sub-room.
//
// On a participant device the exchanges seen in a mirrored room are answered once each
// (as the device's bot, or as its person's AI) and posted back to the host.
//
// It also keeps the rooms' live AI marks (who works for a room right now), the one
// waiting proposal per room ("?" markers) and the stop of a room. Everything is in
// memory and runs on the event loop; timers come from the injected clock.
#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ai/coop/coop_text.h"
#include "ai/run/ai_seams.h"
#include "chat/turn_rooms.h"

class QNetworkReply;

namespace vq::app {

class AiTurns;
class AppTime;
class AppTimer;

// One open exchange on the host.
struct AiQueryPending {
    QString roomId;
    QString qid;
    QString query;
    QString asker;
    QStringList expected;
    QList<QPair<QString, QString>> answers;  // label → latest answer, in arrival order
    QSet<QString> declined;
    QSet<QString> finals;
    bool order = false;
    QStringList targets;
    QString subRoom;
    int hop = 0;
    // label → that account's e-mail, for each answer another account gave: the synthesis
    // reads it as one quoted block, so it cannot pass for another bot's answer or a
    // line of the instruction. Any such answer makes the synthesis run with no tools
    // (the answer is that account's text, not the owner's).
    QHash<QString, QString> otherAccounts;
    std::unique_ptr<AppTimer> timer;
    bool done = false;

    bool hasAnswer(const QString& label) const;
    void setAnswer(const QString& label, const QString& text);
    bool allAnswered() const;
};
using PendingPtr = std::shared_ptr<AiQueryPending>;

// An exchange as an answering device sees it.
struct AiQueryAsk {
    QString roomId;
    QString qid;
    QString from;
    QString text;
    bool order = false;
};

// A query or order the AI only proposed; the user confirms or discards it.
struct AiProposal {
    QString roomId;
    QString text;
    bool order = false;
    QStringList targets;
    QString asker;
    qint64 createdAt = 0;
    quint64 serial = 0;  // which proposal object this is
};

// What the end of a room turn found in the answer.
struct TurnExchange {
    std::optional<QString> query;
    std::optional<QString> order;
    QStringList targets;
    std::optional<AiProposal> proposal;
};

class AiCoop : public QObject {
    Q_OBJECT
  public:
    static constexpr qint64 kQueryDeadlineMs = 300'000;
    static constexpr qint64 kOrderDeadlineMs = 900'000;
    static constexpr qint64 kConnectMs = 8'000;
    static constexpr qint64 kBeatMs = 30'000;
    static constexpr qint64 kLiveStaleSecs = 90;
    static constexpr qint64 kLivePruneMs = 15'000;
    static constexpr qint64 kProposalSecs = 300;

    AiCoop(AppTime& time, TurnRooms& rooms, AiTurns& ai);
    ~AiCoop() override;

    // ---- the end of a room turn on the host
    // Takes the markers off the answer's text (what stays visible is written back) and
    // says what starts once the turn is stored.
    TurnExchange takeMarkers(QString& text, const QString& requester) const;
    void startAfterTurn(const QString& roomId, const TurnExchange& exchange,
                        const QString& requester);
    // The end of a room turn another account asked for: its AI reaches no other device and
    // proposes nothing, so its marker lines are taken off the answer (a note says so). True
    // when there were any.
    bool dropMarkersOfOtherAccount(QString& text, const QString& roomId) const;

    // ---- exchanges on the host
    QCoro::Task<> startAiQuery(ThreadPtr thread, QString query, QString asker);
    // None on success, else the refusal's text.
    std::optional<QString> acceptAiResponse(const QString& roomId, const QString& qid,
                                            const QString& email, qint64 vid, const QString& text,
                                            bool declined, const QString& kind, bool final);
    void cancelAiQueries(const QString& roomId, bool note = true,
                         std::optional<bool> order = std::nullopt);
    void cancelAll();
    PendingPtr pending(const QString& qid) const { return pending_.value(qid); }
    QList<PendingPtr> pendingIn(const QString& roomId) const;
    // Whether the room still waits for an exchange: one open here, or, where the room's
    // exchanges run on another host, a recent query or order that nothing has closed
    // yet (a synthesis answer or a stop note).
    bool aiQueryPendingIn(const QString& roomId) const;
    // The open room order whose sub-room is `subRoomId`, if any.
    PendingPtr openOrderForSubRoom(const QString& subRoomId) const;
    // A sub-room turn's follow-up (the background job's final result) reports here.
    void postRoomOrderReply(PendingPtr pending, ThreadPtr sub, QString text, bool isFinal);

    // ---- on a participant device
    void scanAiQueries(const QString& roomId);

    // ---- live marks
    void noteAiLive(const QString& roomId, const QString& email, bool on, qint64 vid,
                    bool bg = false, const QString& device = {},
                    std::optional<int> gen = std::nullopt, const QString& label = {},
                    const QString& tag = {});
    QList<AiLiveMark> aiLiveIn(const QString& roomId);
    int liveGenOf(const QString& roomId) const { return liveGen_.value(roomId, 0); }
    void foldAiLiveOnStop(const QString& roomId);
    std::optional<QString> acceptAiLiveBeat(const QString& roomId, const QString& cid,
                                            const QString& dev, const QString& email,
                                            const QString& job, qint64 vid, bool live,
                                            const QString& order, qint64 lvid,
                                            const QString& jobLabel);
    bool liveTimerRunning() const { return liveTimer_ != nullptr; }
    // A member's own AI answered the member's message: posted as that AI's answer to it,
    // once; none on success, else the refusal's text.
    std::optional<QString> acceptGuestTurnReply(const QString& roomId, const QString& cid,
                                                const QString& email, qint64 vid, qint64 lvid,
                                                const QString& text,
                                                const QList<AiAction>& actions);

    // ---- proposals
    void setAiProposal(AiProposal proposal);
    std::optional<AiProposal> aiProposalFor(const QString& roomId);
    QCoro::Task<> respondAiProposal(AiProposal proposal, bool accept);

    // ---- stopping
    // The exchanges, marks and dispatches of a room cut (steps before the room's own
    // run); the number of dispatches cut.
    int stopRoomParts(const QString& roomId);
    // The user's stop of a room: here when this device holds it, else at its host too.
    QCoro::Task<> stop(QString roomId);

    // Background jobs: whether one of the room started since `sinceSecs` still runs, and
    // the note of the runs a stop detached. Until jobs come, none runs.
    std::function<bool(const QString& roomId, qint64 sinceSecs)> hasLiveBgJob;
    std::function<void(const QString& roomId)> noteDetachedJobs;

  private:
    QString ownEmail() const;
    // Whether an exchange asked for by `asker` is this account's own: only the account's
    // own turns reach the other devices' engines. Logs the refusal otherwise.
    bool askedByOwnAccount(const QString& roomId, const QString& asker, const char* what) const;
    qint64 ownVid() const;
    QString ownDeviceName() const;
    QString botLabelOf(const RoomBot& bot) const;
    bool isOwnAccountBot(const RoomBot& bot) const;
    QList<RoomBot> aiQueryBots(const ChatThread& room, const QStringList* targets) const;
    QStringList aiQueryHumans(const ChatThread& room, const QString& asker,
                              const QStringList* targets) const;
    ChatMessage exchangeMessage(const ChatThread& room, const QString& kind, const QString& text,
                                const QString& qid, const QString& asker) const;
    QCoro::Task<> startAiOrder(ThreadPtr thread, QString order, QStringList targets, QString asker);
    QCoro::Task<> startRoomOrder(ThreadPtr thread, QString subName, QString order, QString asker,
                                 int hop = 0);
    QCoro::Task<> startExchange(ThreadPtr thread, QString text, bool order, QStringList targets,
                                QString asker);
    QCoro::Task<> runQueryBotTurn(ThreadPtr thread, PendingPtr pending, RoomBot bot,
                                  QString prompt);
    void onAiReplyReceived(PendingPtr pending, const QString& label, const QString& text,
                           bool isFinal);
    void finishAiQuery(PendingPtr pending);
    QCoro::Task<> runAiQuerySynthesis(ThreadPtr thread, PendingPtr pending);
    QCoro::Task<> runRoomOrderTurn(ThreadPtr main, PendingPtr pending, ThreadPtr sub);
    QList<ThreadPtr> subRoomsOf(const QString& roomId) const;
    Json roomAuthSnapshot(const ChatThread& room) const;

    // The guard of a bot's answer to an exchange of another account's room: the run
    // carries it, so no other run in the room lifts or shares it.
    RunGuard answerGuard(const QString& folder) const;
    // The engine setting a remembered setup message was met on: it is forgotten once the
    // user picked another one.
    QString engineSetting() const;
    QCoro::Task<> answerAiQuery(AiQueryAsk ask, bool asBot);
    QString personPrompt(const ChatThread& room, const AiQueryAsk& ask) const;
    QCoro::Task<> postAiResponse(AiQueryAsk ask, QString text, bool asBot, bool declined,
                                 bool isFinal);
    QCoro::Task<> sendOrderBeat(AiQueryAsk ask, bool asBot, bool live);

    bool pruneAiLive(const QString& roomId, qint64 now);
    void startAiLiveTimer();
    void bumpRoom(const QString& roomId);
    // The room changed (`change`, or what was changed in it already), written soon.
    void persistRoom(ThreadPtr thread, ThreadChange change = {});

    AppTime& time_;
    TurnRooms& rooms_;
    AiTurns& ai_;
    QNetworkAccessManager nam_;
    QHash<QString, PendingPtr> pending_;
    // Dispatches in flight by run key ("<room>#aiq#<vid>", "<room>#aio#<vid>").
    QHash<QString, QPointer<QNetworkReply>> dispatches_;
    QSet<QString> handled_;  // exchange ids a participant took up
    // The last setup message an answer met, with the engine setting it was for.
    std::optional<std::pair<QString, QString>> setupNeeded_;
    QHash<QString, int> liveGen_;
    std::unique_ptr<AppTimer> liveTimer_;
    QHash<QString, AiProposal> proposals_;
    QHash<QString, std::shared_ptr<AppTimer>> proposalTimers_;
    quint64 proposalSerial_ = 0;
};

}  // namespace vq::app
