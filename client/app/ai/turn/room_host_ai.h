#pragma once
// The face of one store's AI that the room host server's routes use ("/stop",
// "/thread/model", "/regen", "/compute"): the room host reaches the AI of the store
// that answers a request through it and nothing else, so its route tests can stand a
// small fake in. The store's AI object (one per chat service) implements it; the room
// host finds it through the AI port of the service it serves (roomHostAiOf).
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

#include "ai/run/ai_result.h"
#include "chat/ai_rooms.h"
#include "chat/chat_seams.h"
#include "chat/turn_rooms.h"

namespace vq::app {

// The answer so far (whole text) and the tool actions, as a run reports them.
using AiProgressFn = std::function<void(const QString& reply, const QList<AiAction>& actions)>;

// What became of an answer to a waiting approval.
enum class ApprovalAnswer {
    answered,      // the call it held goes on, or is refused, as answered
    notThere,      // it waits in another room (or another store): still waiting
    nothingWaits,  // no approval waits under that id
};

class RoomHostAi {
  public:
    virtual ~RoomHostAi() = default;

    // Cuts what runs under a run key (a thread id, "dispatch-<id>", "compute-<n>"); the
    // number of runs cut.
    virtual int stopThread(const QString& key) = 0;
    // Cuts the run of the thread `store` holds under that id, and the dispatch run made
    // for it; what runs for another store's thread of the same id stays. The number cut.
    virtual int stopThreadIn(TurnRooms& store, const QString& threadId) = 0;

    // The model ladder of a thread `store` holds (an id it does not hold: nothing).
    virtual QCoro::Task<> setThreadModel(TurnRooms& store, QString threadId, QString model) = 0;
    virtual QCoro::Task<> raiseThreadModel(TurnRooms& store, QString threadId, QString why) = 0;
    virtual QCoro::Task<> lowerThreadModel(TurnRooms& store, QString threadId, QString why) = 0;
    virtual QCoro::Task<> switchModelNow(TurnRooms& store, QString threadId, QString model,
                                         QString why) = 0;
    virtual QCoro::Task<> reclassAsTask(TurnRooms& store, QString threadId, QString why) = 0;
    // Runs the last request of a thread `store` holds again in place of its answer,
    // holding the thread busy meanwhile; nothing when the thread is busy or not held.
    // `fromOtherAccount`: a device of another account asked, and the run is guarded as
    // its own turn whoever sent the request. `answerKept` as a turn's (TurnRequest).
    virtual QCoro::Task<> regenerateHeld(TurnRooms& store, QString threadId, bool fromOtherAccount,
                                         std::function<void(qint64)> answerKept = {}) = 0;

    // A plain chat answer without tools (a device with no engine of its own), in a private
    // folder of its own. `fromOtherAccount`: a device of another account asked, which an
    // engine that cannot answer without its tools does not serve (AiError).
    virtual QCoro::Task<AiResult> computeChat(QString prompt, QString runKey,
                                              AiProgressFn onProgress, bool fromOtherAccount) = 0;
    // A guest's conversation under its key; `warm` asks for an engine that already
    // holds it (RemoteColdRequired when there is none). `fromOtherAccount` as above.
    virtual QCoro::Task<AiResult> runGuestCompute(QString prompt, std::optional<qint64> usageKey,
                                                  QString runKey, QString residentKey,
                                                  AiProgressFn onProgress, bool warm,
                                                  bool fromOtherAccount) = 0;

    // AI between devices. The route has checked who sent the answer or beat (the e-mail
    // and vid are the caller's own); none on success, else the refusal's text.
    virtual std::optional<QString> acceptAiResponse(const QString& /*roomId*/,
                                                    const QString& /*qid*/,
                                                    const QString& /*email*/, qint64 /*vid*/,
                                                    const QString& /*text*/, bool /*declined*/,
                                                    const QString& /*kind*/, bool /*final*/) {
        return QStringLiteral("no such room");
    }
    virtual std::optional<QString> acceptAiLiveBeat(const QString& /*roomId*/,
                                                    const QString& /*cid*/, const QString& /*dev*/,
                                                    const QString& /*email*/,
                                                    const QString& /*job*/, qint64 /*vid*/,
                                                    bool /*live*/, const QString& /*order*/,
                                                    qint64 /*lvid*/, const QString& /*jobLabel*/) {
        return QStringLiteral("no such room");
    }
    // A member device's finished AI turn (comes with members of other accounts).
    virtual std::optional<QString> acceptGuestTurnReply(const QString& /*roomId*/,
                                                        const QString& /*cid*/,
                                                        const QString& /*email*/, qint64 /*vid*/,
                                                        qint64 /*lvid*/, const QString& /*text*/,
                                                        const QList<AiAction>& /*actions*/) {
        return QStringLiteral("not your AI turn");
    }
    // A room's turn the room's host dispatched to this device's bot, run in `cwd` (an
    // empty one of its own when `cwd` is blank).
    virtual QCoro::Task<AiResult> runDispatch(QString /*prompt*/, QString /*runKey*/,
                                              QString /*cwd*/, AiProgressFn /*onProgress*/) {
        throw AiError(QStringLiteral("no AI on this device"));
        co_return AiResult{};
    }

    // Rules: the user's answer to a waiting approval of a thread that `store` holds (and
    // that is `room`, when one is named). An approval of any other thread or store is
    // left waiting (and logged); an id nothing waits under is left alone. The newest
    // audit events.
    virtual ApprovalAnswer resolveApprovalIn(TurnRooms& /*store*/,
                                             const std::optional<QString>& /*room*/,
                                             const QString& /*id*/, bool /*ok*/) {
        return ApprovalAnswer::nothingWaits;
    }
    virtual QList<nlohmann::ordered_json> ruleAuditJson(int) { return {}; }
};

// The room host's face of a store's AI port (ChatService::aiPort()), or none when the
// store was wired without an AI.
inline RoomHostAi* roomHostAiOf(ChatAiPort* port) {
    return dynamic_cast<RoomHostAi*>(port);
}

}  // namespace vq::app
