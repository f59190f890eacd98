#include "ui/chat/chat_sections.h"

#include <QStandardPaths>

#include <stdexcept>

#include "ai/coop/ai_coop.h"
#include "ai/recorder/meeting_recorder.h"
#include "ai/rules/chat_rules.h"
#include "ai/turn/ai_turns.h"
#include "chat/chat_service.h"
#include "chat/mentions.h"
#include "core/app_log.h"
#include "core/app_state.h"
#include "core/coordinator_client.h"
#include "room_host/attach_gate.h"
#include "room_host/member_routes.h"
#include "ui/chat/around_sections.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/composer/app_writing.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/room_panel/service_panel_backend.h"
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
    std::optional<qint64> vid() const override { return state_.registration().vid; }
    QString meshAddress() const override { return state_.tunnel().myOverlayIpv4; }
    QString email() const override { return state_.registration().email.value_or(QString()); }
    void log(const QString& line) override { app::AppLog::log(line); }

  private:
    app::MacosAppState& state_;
};

// The composer's neighbours: the room's "@" targets, the room-wide stop (the pane's stop
// button's), the meeting recorder and the upload gate.
std::shared_ptr<WritingDeps> writingDeps(const ChatScreenServices& services) {
    auto deps = std::make_shared<WritingDeps>();
    app::AiTurns* ai = &services.ai;
    app::ChatService* chat = &services.chat;
    app::MacosAppState* state = &services.state;
    ComposerSeams seams;
    seams.mentionTargets = [chat, state](const QString& roomId) -> QList<MentionCandidate> {
        const app::ThreadPtr room = chat->findThread(roomId);
        if (!room) return {};
        const auto& reg = state->registration();
        return mentionCandidatesOf(app::rooms::roomMentionTargets(*room, reg.email, reg.vid));
    };
    seams.stop = [ai, chat](const QString& threadId) { chat->detach(ai->stop(threadId)); };
    seams.aiQueryPending = [chat](const QString& room) { return chat->aiQueryPendingIn(room); };
    seams.retryGuestRoom = [chat](const QString& threadId) {
        chat->detach(chat->retryGuestRoomNow(threadId));
    };
    seams.log = [](const QString& line) { app::AppLog::log(line); };
    deps->port = std::make_shared<ServiceComposerPort>(services.chat, std::move(seams));
    // Drafts and quotes go with the rooms they were written in.
    QObject::connect(&services.chat, &app::ChatService::cleared, deps->drafts.get(),
                     &ComposerDrafts::clear);
    deps->picker = std::make_shared<DialogAttachPicker>();
    deps->speech = std::make_shared<NoSpeechRecognizer>();
    deps->cacheDir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    deps->supportDir = services.chat.appSupportDir();
    deps->time = &app::AppTime::system();
    // As long as the recorder it watches.
    app::MeetingRecorder& recorder = services.recorder;
    deps->recorder = new RecorderPort(recorder, *deps->time, &recorder);
    app::AttachGate& gate = services.gate;
    deps->gate = new GateUploads(gate, &gate);
    return deps;
}

// The room panel's backend for the run. Member removal, bots and invitations join
// through its hooks where the service has them.
panel::InviteView inviteView(const app::ChatService& chat, const app::RoomInvite& invite) {
    panel::InviteView v;
    v.code = invite.code;
    v.expiresAt = invite.expiresAt;
    v.central = invite.central;
    v.link = chat.inviteLink(invite);
    return v;
}

panel::ServicePanelBackend* roomPanelBackend(const ChatScreenServices& services) {
    app::AiTurns* ai = &services.ai;
    app::ChatService* chat = &services.chat;
    panel::ServicePanelBackend::Hooks hooks;
    // The room-wide stop and the pending query, as the pane and the composer have them.
    hooks.stop = [ai, chat](const QString& roomId) { chat->detach(ai->stop(roomId)); };
    hooks.aiQueryPending = [chat](const QString& roomId) { return chat->aiQueryPendingIn(roomId); };
    hooks.addRoomBot = [chat](QString roomId, app::RoomBot bot) {
        return chat->addRoomBot(std::move(roomId), std::move(bot));
    };
    hooks.removeRoomBot = [chat](QString roomId, qint64 vid) {
        return chat->removeRoomBot(std::move(roomId), vid);
    };
    hooks.noteBotChange = [chat](QString roomId, QString actor, QString label, bool added) {
        return app::noteBotChange(*chat, std::move(roomId), std::move(actor), std::move(label),
                                  added);
    };
    hooks.attachGuestBot = [chat](QString roomId) {
        return chat->attachGuestBot(std::move(roomId));
    };
    hooks.detachGuestBot = [chat](QString roomId) {
        return chat->detachGuestBot(std::move(roomId));
    };
    hooks.removeRoomMember = [chat](QString roomId, QString email) {
        return chat->removeRoomMember(std::move(roomId), std::move(email));
    };
    hooks.fetchRoomInvites = [chat](QString roomId) -> QCoro::Task<QList<panel::InviteView>> {
        auto fetchRoomInvitesTask = chat->fetchRoomInvites(std::move(roomId));
        const QList<app::RoomInvite> invites = co_await std::move(fetchRoomInvitesTask);
        QList<panel::InviteView> views;
        for (const auto& i : invites) views.append(inviteView(*chat, i));
        co_return views;
    };
    hooks.createRoomInvite = [chat](QString roomId) -> QCoro::Task<panel::InviteView> {
        auto createRoomInviteTask = chat->createRoomInvite(std::move(roomId));
        const app::RoomInvite invite = co_await std::move(createRoomInviteTask);
        co_return inviteView(*chat, invite);
    };
    hooks.revokeInvite = [chat](QString roomId, QString code) {
        return chat->revokeInvite(std::move(roomId), std::move(code));
    };
    auto* backend =
        new panel::ServicePanelBackend(services.chat, &services.coordinator, std::move(hooks));
    // The account's devices and addresses change with the application state.
    QObject::connect(&services.state, &app::MacosAppState::changed, backend,
                     &panel::PanelBackend::changed);
    return backend;
}

}  // namespace

// Approvals go through the rules (to the room host when this device's rooms live there);
// proposals and the host's load line come from the AI.
AroundPorts aroundPortsOf(app::AiTurns& turns, app::ChatService& service) {
    app::AiTurns* ai = &turns;
    app::ChatService* chat = &service;
    AroundPorts ports;
    ports.resolveApproval = [ai, chat](const QString& threadId, const QString& id, bool allow) {
        chat->detach(ai->rules().resolveThreadApproval(threadId, id, allow));
    };
    ports.proposalFor = [ai](const QString& roomId) -> std::optional<banners::ProposalView> {
        const auto p = ai->coop().aiProposalFor(roomId);
        if (!p) return std::nullopt;
        return banners::ProposalView{p->targets, p->text, p->order};
    };
    ports.respondProposal = [ai](const QString& roomId, bool send) {
        if (const auto p = ai->coop().aiProposalFor(roomId)) ai->coop().respondAiProposal(*p, send);
    };
    ports.hostLoadLine = [ai] { return ai->hostLoad().statusLine(); };
    return ports;
}

// What the rooms and the chats sections share while their builders live: the pane's
// backend over the application state and the AI, and the room panel's. Members go in the
// reverse order, so the backend goes before what it reads.
struct ChatScreens {
    std::unique_ptr<AppPaneCore> core;
    std::unique_ptr<TurnPaneAi> ai;
    std::shared_ptr<ServicePaneBackend> backend;
    std::unique_ptr<panel::ServicePanelBackend> panel;
};

void addChatSections(home::HomeSections& sections, const std::shared_ptr<PaneBuilders>& panes,
                     const ChatScreenServices& services) {
    auto screens = std::make_shared<ChatScreens>();
    screens->core = std::make_unique<AppPaneCore>(services.state);
    screens->ai = std::make_unique<TurnPaneAi>(services.ai);
    screens->backend = std::make_shared<ServicePaneBackend>(services.chat, *screens->core,
                                                            services.guides, screens->ai.get());
    addAroundChat(*panes, services.chat, aroundPortsOf(services.ai, services.chat));
    addWriting(*panes, writingDeps(services));
    screens->panel.reset(roomPanelBackend(services));
    // The same pane for rooms (My Projects) and for chats (My AI): it shows the service's
    // current thread, whichever list picked it. My Projects holds it under the room panel.
    PaneBuildersPtr built = panes;
    sections.set(home::HomeSlot::projects, [screens, built](home::SectionHost& host) -> QWidget* {
        return roomSection(*screens->panel, host,
                           new ChatPane(screens->backend, host.time(), built));
    });
    sections.set(home::HomeSlot::myAi, [screens, built](home::SectionHost& host) -> QWidget* {
        return new ChatPane(screens->backend, host.time(), built);
    });
}

}  // namespace vq::chat
