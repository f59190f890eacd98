#pragma once
// What the job watches (background jobs, room talk jobs) need of the AI machinery
// around them: who writes answers into a room, the follow-up turn, and the cooperation
// between devices (live marks, open room orders). The AI turn implements it; tests
// hand in their own. The cooperation calls have defaults that do nothing, for a build
// whose cooperation between devices is not wired.
#include <QString>

#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace vq::app {

struct ChatThread;
using ThreadPtr = std::shared_ptr<const ChatThread>;

// One live mark a background job sets in a room this device holds.
struct AiLiveNote {
    QString roomId;
    QString email;
    bool live = false;
    qint64 vid = 0;
    QString device;
    QString label;
    QString tag;  // the job id
    bool background = true;
};

class JobsHost {
  public:
    virtual ~JobsHost() = default;

    // The bot label and badge of answers this device writes into the room.
    virtual std::pair<QString, QString> executingBot(const ChatThread& thread) const = 0;
    // An ordinary AI turn in the thread with `input` and no attachments; the caller
    // holds the busy ledger around it. Throws when the turn fails.
    virtual QCoro::Task<> runFollowUpTurn(ThreadPtr thread, QString input) = 0;
    // The newest plain assistant text at or after message `from`, or "".
    virtual QString lastPlainAssistantText(const ChatThread& thread, qsizetype from) const = 0;
    // A label "<short owner>(<device>)" and the badge of an AI source for that device.
    virtual QString shortDisplayName(const QString& email) const = 0;
    virtual QString aiSourceBadge(const QString& source, const QString& device) const = 0;

    // ---- cooperation between devices
    // Records a live mark of a room this device holds.
    virtual void noteAiLive(const AiLiveNote&) {}
    // The exchange id of the open room order whose sub-room is the thread, if any.
    virtual std::optional<QString> pendingRoomOrderFor(const QString& /*threadId*/) const {
        return std::nullopt;
    }
    // Sends the sub-room's reply to the order's main room.
    virtual QCoro::Task<> postRoomOrderReply(QString /*exchangeId*/, ThreadPtr /*subRoom*/,
                                             QString /*text*/, bool /*final*/) {
        co_return;
    }
};

}  // namespace vq::app
