#pragma once
// ServiceRooms: the rooms' ports (AiRooms, TurnRooms) answered from one chat service.
// Each service holds one for its own AI (ChatService::aiRooms()).
#include "chat/turn_rooms.h"

namespace vq::app {

class ChatService;

class ServiceRooms final : public TurnRooms {
  public:
    explicit ServiceRooms(ChatService& service) : service_(service) {}

    // ---- AiRooms
    ThreadPtr thread(const QString& id) const override;
    QList<ThreadPtr> rooms() const override;
    RoomStore& store() override;
    bool isGuestRoom(const QString& id) const override;
    bool isClient() const override;
    bool isBusy(const QString& id) const override;
    BusyLedger& turnLedger() override;
    void finishTurn(const QString& id) override;
    void told() override;
    QCoro::Task<Json> roomCall(QString id, QString method, QString path,
                               std::optional<Json> body = {}) override;
    const ChatAppCore* core() const override;
    std::optional<QString> roomMemberOf(qint64 vid, const QString& roomId) const override;
    QString storeDir() override;
    qint64 now() const override;
    void log(const QString& line) const override;
    void logFailure(const QString& what, const std::exception& e) const override;

    // ---- TurnRooms
    QList<ThreadPtr> threads() const override;
    ThreadPtr current() const override;
    QString newId() const override;
    const ChatConfig& config() const override;
    QString engineLabel() const override;
    QString appSupportDir() const override;
    bool isGuestStore() const override;
    std::optional<QString> guestMemberRoot() const override;
    bool publicHostAllowExec() const override;
    QString runScope() const override;
    qint64 roomHostVidOf(const ChatThread& thread) const override;
    void setSetupHint(const QString& message) override;
    void logFailure(const QString& line) const override;
    BusyLedger& jobLedger() override;
    void detach(QCoro::Task<> task) override;
    QCoro::Task<Json> hostCall(QString method, QString path, std::optional<Json> body = {},
                               std::optional<qint64> timeoutMs = {}) override;
    std::optional<QString> hostAddress() const override;
    void takeHostThread(const Json& json) override;
    QHash<QString, QHash<QString, AiLiveMark>>& liveMarks() override;
    QList<AiLiveMark> liveMarksIn(const QString& roomId) const override;
    QCoro::Task<std::optional<QString>> myAiFolder() override;
    QCoro::Task<std::optional<QString>> ensureRoomShare(ThreadPtr room) override;
    QCoro::Task<std::optional<QString>> ensureRoomFolder(ThreadPtr room) override;
    QCoro::Task<> flushRoomDirRename(ThreadPtr room) override;
    QCoro::Task<> renameThread(QString id, QString title) override;
    std::optional<QString> localRoomFolder(const QString& folder,
                                           const QString& roomId) const override;
    QString defaultGuestBotFolder(const QString& roomId) override;
    QCoro::Task<> pushGuestRoomOutputs(QString roomId) override;
    QCoro::Task<> storeUserMessage(TurnRequest request) override;

  private:
    ChatService& service_;
};

}  // namespace vq::app
