// The turn's side of background and room talk jobs: the face the job watches see
// (who writes into a room, the follow-up turn, the cooperation between devices), and
// starting the watches once a hosting store has loaded.
#include "ai/turn/ai_turns.h"

#include "ai/coop/ai_coop.h"
#include "ai/turn/prompt_parts.h"
#include "chat/chat_service.h"

namespace vq::app {

class AiTurns::JobsFace final : public JobsHost {
  public:
    explicit JobsFace(AiTurns& ai) : ai_(ai) {}

    std::pair<QString, QString> executingBot(const ChatThread& thread) const override {
        return ai_.executingBot(thread);
    }
    QCoro::Task<> runFollowUpTurn(ThreadPtr thread, QString input) override {
        TurnOptions o;
        o.kind = QStringLiteral("bg_follow");
        auto turn =
            ai_.runThreadTurn(std::move(thread), std::move(input), QStringList(), std::move(o));
        co_await std::move(turn);
    }
    QString lastPlainAssistantText(const ChatThread& thread, qsizetype from) const override {
        return AiTurns::lastPlainAssistantText(thread, from);
    }
    QString shortDisplayName(const QString& email) const override {
        return vq::app::shortDisplayName(email);
    }
    QString aiSourceBadge(const QString& source, const QString& device) const override {
        return vq::app::aiSourceBadge(source, device);
    }
    // Live marks and open room orders: the cooperation between devices.
    void noteAiLive(const AiLiveNote& n) override {
        ai_.coop().noteAiLive(n.roomId, n.email, n.live, n.vid, n.background, n.device,
                              std::nullopt, n.label, n.tag);
    }
    std::optional<QString> pendingRoomOrderFor(const QString& threadId) const override {
        if (const PendingPtr p = ai_.coop().openOrderForSubRoom(threadId)) return p->qid;
        return std::nullopt;
    }
    QCoro::Task<> postRoomOrderReply(QString exchangeId, ThreadPtr subRoom, QString text,
                                     bool final) override {
        ai_.coop().postRoomOrderReply(ai_.coop().pending(exchangeId), std::move(subRoom),
                                      std::move(text), final);
        co_return;
    }

  private:
    AiTurns& ai_;
};

void AiTurns::makeJobWatches() {
    jobsHost_ = std::make_unique<JobsFace>(*this);
    BgJobWatcher::Options bg;
    bg.jobLimitSecs = opt_.bgJobLimitSecs;
    bgJobs_ = std::make_unique<BgJobWatcher>(time_, rooms_, *jobsHost_, bg);
    TalkJobWatcher::Options talk;
    talk.talkRoot = opt_.talkRoot;
    talkJobs_ = std::make_unique<TalkJobWatcher>(time_, rooms_, *jobsHost_, talk);
    // A room order's reply stays partial while a job it started runs; a stop notes the
    // jobs it leaves running.
    coop_->hasLiveBgJob = [this](const QString& roomId, qint64 since) {
        return bgJobs_->hasLiveBgJob(roomId, since);
    };
    coop_->noteDetachedJobs = [this](const QString& roomId) {
        rooms_.detach(bgJobs_->noteDetachedJobs(roomId));
    };
}

void AiTurns::startJobWatchers(TurnRooms& rooms) {
    if (&rooms != &rooms_) return;
    bgJobs_->startBgJobWatch();
    talkJobs_->startTalkJobWatch();
}

}  // namespace vq::app
