#pragma once
// The composer's ports over the app's own parts:
//
//   mentionCandidatesOf(targets)   a room's "@" targets as the picker lists them
//   GateUploads(gate)              the upload gate's pending approvals (AttachGate)
//   RecorderPort(recorder, time)   the meeting recorder; its finished parts as partReady
//
// The composition root makes one of each for the program (chat_sections.cpp).

#include <QList>

#include "ui/chat/composer/composer_port.h"
#include "util/task_scope.h"

namespace vq::app {
class AppTime;
class AttachGate;
class MeetingRecorder;
namespace rooms {
struct MentionTarget;
}
}  // namespace vq::app

namespace vq::chat {

QList<MentionCandidate> mentionCandidatesOf(const QList<app::rooms::MentionTarget>& targets);

class GateUploads final : public UploadGatePort {
    Q_OBJECT
  public:
    explicit GateUploads(app::AttachGate& gate, QObject* parent = nullptr);
    QList<UploadAsk> pending() const override;
    void decide(const QString& id, bool allow) override;
    void decideAll(bool allow) override;

  private:
    app::AttachGate& gate_;
};

class RecorderPort final : public MeetingRecorderPort {
    Q_OBJECT
  public:
    // Takes the recorder's hand-off of finished parts (its onSegment) for partReady. Made
    // as the recorder's child: it must not outlive it.
    RecorderPort(app::MeetingRecorder& recorder, app::AppTime& time, QObject* parent = nullptr);
    ~RecorderPort() override;

    bool active() const override;
    bool paused() const override;
    qint64 elapsedSecs() const override;
    int parts() const override;
    double level() const override;
    QCoro::Task<StartResult> start() override;
    void pause() override;
    void resume() override;
    QCoro::Task<std::optional<QString>> stop() override;
    void cancel() override;

  private:
    app::MeetingRecorder& recorder_;
    app::TaskScope tasks_;
};

}  // namespace vq::chat
