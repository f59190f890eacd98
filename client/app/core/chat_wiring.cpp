#include "core/chat_wiring.h"

#include "chat/chat_service.h"
#include "core/app_log.h"
#include "core/app_state.h"
#include "core/coordinator_client.h"
#include "room_host/chat_host_server.h"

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

// Stands in for the AI turn until it exists: the message is stored, nobody answers.
class StoreOnlyAiPort final : public ChatAiPort {
  public:
    QCoro::Task<> runTurn(ChatService& service, TurnRequest request) override {
        co_await service.storeUserMessage(std::move(request));
    }
    void dropResident(const QString&, bool) override {}
    void dropAllResident(bool) override {}
    void cancelAllAiQueries() override {}
    void dropAllSessions() override {}
    void startJobWatchers(ChatService&) override {}
    QString lowMemoryNotice() const override { return {}; }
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
    static StoreOnlyAiPort ai;
    service.wire(&core, &starter, &keepAwake, &ai);
}

}  // namespace vq::app
