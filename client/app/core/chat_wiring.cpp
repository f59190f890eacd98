#include "core/chat_wiring.h"

#include "ai/recorder/meeting_recorder.h"
#include "ai/recorder/qt_audio_capture.h"
#include "ai/turn/ai_turns.h"
#include "chat/chat_service.h"
#include "core/app_log.h"
#include "core/app_state.h"
#include "core/coordinator_client.h"
#include "room_host/chat_host_server.h"
#include "util/app_paths.h"
#include "room_host/host_keep_awake.h"
#include "room_host/host_member_mount.h"
#include "room_host/room_share_push.h"
#include "util/app_time.h"

namespace vq::app {

// Named rather than anonymous: the wiring's parts hold these types.
namespace chat_wiring_parts {

class AppChatCore final : public ChatAppCore {
  public:
    AppChatCore(MacosAppState& state, coordinator::CoordinatorClient& coord)
        : state_(state), coord_(coord) {}
    std::optional<qint64> vid() const override { return state_.registration().vid; }
    std::optional<qint64> accountId() const override { return state_.registration().accountId; }
    QString email() const override { return state_.registration().email.value_or(QString()); }
    QString hostname() const override { return state_.hostname(); }
    std::optional<coordinator::RemoteDevice> ownDevice() const override {
        return state_.devices().selfDevice;
    }
    QList<coordinator::RemoteDevice> devices() const override { return state_.devices().devices; }
    AppLang language() const override { return currentLang(); }
    void log(const QString& line) override { AppLog::log(line); }
    QCoro::Task<> talkRoomDeleted(QString threadId) override {
        state_.talkRoomDeleted(threadId);
        co_return;
    }
    QCoro::Task<bool> releaseRoomInviteGrant(qint64 granteeAccountId, qint64 hostVid,
                                             QString roomId) override {
        const auto done = co_await coord_.releaseRoomInviteGrant(granteeAccountId, hostVid, roomId);
        co_return done.has_value();
    }

  private:
    MacosAppState& state_;
    coordinator::CoordinatorClient& coord_;
};

// The tick's view of the service.
class ServiceTick final : public ChatSync {
  public:
    explicit ServiceTick(ChatService& service) : service_(service) {}
    bool servesAsAiHost() const override { return service_.servesAsAiHost(); }
    int refreshRoomShareAccounts() override { return service_.refreshRoomShareAccounts(); }
    QCoro::Task<> bindAccount(std::optional<qint64> accountId) override {
        return service_.bindAccount(accountId);
    }
    QCoro::Task<> ensureServerForOverlay(QString overlayIpv4) override {
        return service_.ensureServerForOverlay(std::move(overlayIpv4));
    }
    QCoro::Task<> syncAccountHost() override { return service_.syncAccountHost(); }

  private:
    ChatService& service_;
};

// What a turn's prompt says about this device beyond the chat service's core.
class AppTurnFacts final : public TurnDeviceFacts {
  public:
    explicit AppTurnFacts(MacosAppState& state) : state_(state) {}
    QString overlayIpv4() const override { return state_.tunnel().myOverlayIpv4; }
    QList<TurnShare> shares() const override {
        QList<TurnShare> out;
        for (const auto& s : state_.shares().shares) out.append({s.name(), s.path, s.received});
        return out;
    }

  private:
    MacosAppState& state_;
};

// A device bound to a host follows it (the list every 2 s, the open room's long poll)
// for as long as it stays a client of a loaded account; a host, a device between
// accounts or one that let go of its host does not. Only a change of that answer starts
// or stops anything: starting again would cut the open room's poll short.
void followHost(ChatService& service) {
    const bool follow = service.isClient() && service.boundAccount() && service.loaded();
    if (follow && !service.mirrorRunning()) {
        AppLog::log(QStringLiteral("chat: following the host"));
        service.startMirror();
    } else if (!follow && service.mirrorRunning()) {
        AppLog::log(QStringLiteral("chat: no longer following a host"));
        service.stopMirror();
    }
}

// The turn's options: jobs get the default time limit, and the talk watch follows the
// room channel's root.
AiTurns::Options turnOptions(MacosAppState& state) {
    AiTurns::Options o;
    o.talkRoot = [&state] { return state.talk().talkRoot; };
    return o;
}

MeetingRecorder::Options recorderOptions() {
    MeetingRecorder::Options o;
    o.supportDir = appDir();
    o.makeCapture = [] { return std::make_unique<QtAudioCapture>(); };
    o.log = [](const QString& line) { AppLog::log(line); };
    return o;
}

DavHostMemberMount::Parts memberMountParts(AppTime& time) {
    DavHostMemberMount::Parts parts;
    parts.log = [](const QString& line) { AppLog::log(line); };
    parts.time = &time;
    return parts;
}

}  // namespace chat_wiring_parts

using namespace chat_wiring_parts;

struct ChatWiring::Parts {
    Parts(AppTime& time, ChatService& service, MacosAppState& state,
          coordinator::CoordinatorClient& coord)
        : core(state, coord),
          keepAwake(systemKeepAwake([](const QString& line) { AppLog::log(line); })),
          memberMount(memberMountParts(time)),
          facts(state),
          ai(time, service, &facts, turnOptions(state)),
          tick(service),
          recorder(time, recorderOptions()) {
        MeetingRecorder::setInstance(&recorder);
    }
    AppChatCore core;
    ChatHostStarter starter;
    std::unique_ptr<SystemKeepAwake> keepAwake;
    DavHostMemberMount memberMount;
    DavRoomOutputPusher pusher;
    AppTurnFacts facts;
    AiTurns ai;
    ServiceTick tick;
    MeetingRecorder recorder;
    QMetaObject::Connection following;
};

ChatWiring::ChatWiring(AppTime& time, ChatService& service, MacosAppState& state,
                       coordinator::CoordinatorClient& coord)
    : parts_(std::make_unique<Parts>(time, service, state, coord)),
      service_(service),
      state_(state) {
    setEngineLog([](const QString& line) { AppLog::log(line); });
    service_.wire(&parts_->core, &parts_->starter, parts_->keepAwake.get(), &parts_->ai);
    state_.setChatSync(&parts_->tick);
    parts_->following = QObject::connect(&service_, &ChatService::changed, &service_,
                                         [this] { followHost(service_); });
    followHost(service_);
}

AiTurns& ChatWiring::ai() {
    return parts_->ai;
}

HostMemberMount& ChatWiring::memberMount() {
    return parts_->memberMount;
}

RoomOutputPusher& ChatWiring::outputPusher() {
    return parts_->pusher;
}

ChatWiring::~ChatWiring() {
    QObject::disconnect(parts_->following);
    service_.stopMirror();
    state_.setChatSync(nullptr);
    service_.wire(nullptr, nullptr, nullptr, nullptr);
}

}  // namespace vq::app
