#include "core/chat_wiring.h"

#include "ai/turn/ai_turns.h"
#include "chat/chat_service.h"
#include "core/app_log.h"
#include "core/app_state.h"
#include "core/coordinator_client.h"
#include "room_host/chat_host_server.h"
#include "util/app_time.h"

namespace vq::app {

namespace {

class AppChatCore final : public ChatAppCore {
  public:
    explicit AppChatCore(MacosAppState& state) : state_(state) {}
    std::optional<qint64> vid() const override { return state_.vid; }
    std::optional<qint64> accountId() const override { return state_.accountId; }
    QString email() const override { return state_.email.value_or(QString()); }
    QString hostname() const override { return state_.hostname; }
    std::optional<coordinator::RemoteDevice> ownDevice() const override {
        return state_.selfDevice;
    }
    QList<coordinator::RemoteDevice> devices() const override { return state_.devices; }
    AppLang language() const override { return currentLang(); }
    void log(const QString& line) override { AppLog::log(line); }
    QCoro::Task<> talkRoomDeleted(QString threadId) override {
        state_.talkRoomDeleted(threadId);
        co_return;
    }
    QCoro::Task<bool> releaseRoomInviteGrant(qint64 granteeAccountId, qint64 hostVid,
                                             QString roomId) override {
        co_return co_await coordinator::releaseRoomInviteGrant(granteeAccountId, hostVid, roomId);
    }

  private:
    MacosAppState& state_;
};

// What a turn's prompt says about this device beyond the chat service's core.
class AppTurnFacts final : public TurnDeviceFacts {
  public:
    explicit AppTurnFacts(MacosAppState& state) : state_(state) {}
    QString overlayIpv4() const override { return state_.myOverlayIpv4; }
    QList<TurnShare> shares() const override {
        QList<TurnShare> out;
        for (const auto& s : state_.shares) out.append({s.name(), s.path, s.received});
        return out;
    }

  private:
    MacosAppState& state_;
};

// This platform has no idle-sleep hold for the host yet.
class NoKeepAwake final : public HostKeepAwake {
  public:
    void update(bool) override {}
};

}  // namespace

void wireChatService(MacosAppState& state) {
    auto& service = ChatService::instance();
    if (service.wired()) return;
    static AppChatCore core(state);
    static ChatHostStarter starter;
    static NoKeepAwake keepAwake;
    static AppTurnFacts facts(state);
    static AiTurns ai(AppTime::system(), service, &facts);
    setEngineLog([](const QString& line) { AppLog::log(line); });
    service.wire(&core, &starter, &keepAwake, &ai);
}

}  // namespace vq::app
