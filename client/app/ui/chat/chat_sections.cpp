#include "ui/chat/chat_sections.h"

#include <QStandardPaths>

#include <stdexcept>

#include "ai/recorder/meeting_recorder.h"
#include "ai/turn/ai_turns.h"
#include "chat/chat_service.h"
#include "chat/mentions.h"
#include "core/app_log.h"
#include "core/app_services.h"
#include "core/app_state.h"
#include "room_host/attach_gate.h"
#include "ui/chat/around_sections.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/composer/app_writing.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/service_pane_backend.h"
#include "ui/chat/turn_pane_ai.h"
#include "ui/home/home_sections.h"
#include "util/app_time.h"

namespace vq::chat {

namespace {

// The application state as the pane reads it.
class AppPaneCore final : public PaneAppCore {
  public:
    explicit AppPaneCore(app::MacosAppState& state) : state_(state) {
        connect(&state_, &app::MacosAppState::changed, this, &PaneAppCore::changed);
    }
    std::optional<qint64> accountId() const override { return state_.registration().accountId; }
    QString meshAddress() const override { return state_.tunnel().myOverlayIpv4; }
    QString email() const override { return state_.registration().email.value_or(QString()); }
    void log(const QString& line) override { app::AppLog::log(line); }

  private:
    app::MacosAppState& state_;
};

// The composer's neighbours: the room's "@" targets, the room-wide stop (the pane's stop
// button's), the meeting recorder and the upload gate.
std::shared_ptr<WritingDeps> writingDeps(app::AppServices& services) {
    auto deps = std::make_shared<WritingDeps>();
    app::AiTurns* ai = &services.chatWiring().ai();
    app::ChatService* chat = &services.chat();
    app::MacosAppState* state = &services.state();
    ComposerSeams seams;
    seams.mentionTargets = [chat, state](const QString& roomId) -> QList<MentionCandidate> {
        const app::ThreadPtr room = chat->findThread(roomId);
        if (!room) return {};
        const auto& reg = state->registration();
        return mentionCandidatesOf(app::rooms::roomMentionTargets(*room, reg.email, reg.vid));
    };
    seams.stop = [ai, chat](const QString& threadId) { chat->detach(ai->stop(threadId)); };
    seams.aiQueryPending = [chat](const QString& room) { return chat->aiQueryPendingIn(room); };
    seams.log = [](const QString& line) { app::AppLog::log(line); };
    deps->port = std::make_shared<ServiceComposerPort>(services.chat(), std::move(seams));
    deps->picker = std::make_shared<DialogAttachPicker>();
    deps->speech = std::make_shared<NoSpeechRecognizer>();
    deps->cacheDir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    deps->supportDir = services.chat().appSupportDir();
    deps->time = &app::AppTime::system();
    // One for the run, like the recorder and the gate they watch.
    if (app::MeetingRecorder* recorder = app::MeetingRecorder::instance())
        deps->recorder = new RecorderPort(*recorder, *deps->time, recorder);
    deps->gate = new GateUploads(app::AttachGate::instance(), &app::AttachGate::instance());
    return deps;
}

}  // namespace

void registerChatSections(app::AppServices& services) {
    // One for the run, never torn down: panes come and go with the home page.
    static auto* core = new AppPaneCore(services.state());
    static auto* ai = new TurnPaneAi(services.chatWiring().ai());
    static auto* backend = new std::shared_ptr<ServicePaneBackend>(
        std::make_shared<ServicePaneBackend>(services.chat(), *core, ai));
    registerAroundChat(services.chat(), [&services](const QString& id, bool allow) {
        services.chatWiring().ai().resolveApprovalLocal(id, allow);
    });
    installWriting(writingDeps(services));
    // The same pane for rooms (My Projects) and for chats (My AI): it shows the service's
    // current thread, whichever list picked it.
    const auto pane = [](home::SectionHost& host) -> QWidget* {
        return new ChatPane(*backend, host.time());
    };
    home::HomeSections::set(home::HomeSlot::projects, pane);
    home::HomeSections::set(home::HomeSlot::myAi, pane);
}

}  // namespace vq::chat
