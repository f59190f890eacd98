#pragma once
// The room panel over the running app: the chat room service's current room, the
// account's devices from the app core, presence through the coordination client, the
// folder calls of the service. Member, bot and invitation operations come from the
// parts of the service that own them, joined through the hooks below; a hook not joined
// fails with a text the sheet shows (an invitation list answers empty).
//
//   ServicePanelBackend backend(services.chat(), services.coordinator(), hooks);
//   auto* section = new XiltalkSection(backend, time, wide);

#include <functional>

#include "chat/chat_records.h"
#include "ui/chat/room_panel/panel_backend.h"

namespace vq::app {
class ChatService;
namespace coordinator {
class CoordinatorClient;
}
}  // namespace vq::app

namespace vq::chat::panel {

class ServicePanelBackend final : public PanelBackend {
    Q_OBJECT
  public:
    struct Hooks {
        std::function<QCoro::Task<>(QString roomId, app::RoomBot bot)> addRoomBot;
        std::function<QCoro::Task<>(QString roomId, qint64 vid)> removeRoomBot;
        // The room's note of a bot added or removed by `actor`.
        std::function<QCoro::Task<>(QString roomId, QString actor, QString label, bool added)>
            noteBotChange;
        std::function<QCoro::Task<>(QString roomId)> attachGuestBot;
        std::function<QCoro::Task<>(QString roomId)> detachGuestBot;
        std::function<QCoro::Task<bool>(QString roomId, QString email)> removeRoomMember;
        std::function<QCoro::Task<QList<InviteView>>(QString roomId)> fetchRoomInvites;
        std::function<QCoro::Task<InviteView>(QString roomId)> createRoomInvite;
        std::function<QCoro::Task<>(QString roomId, QString code)> revokeInvite;
        // Stops the AI answering in a room.
        std::function<void(const QString& roomId)> stop;
        // Whether an AI query of the room waits for replies.
        std::function<bool(const QString& roomId)> aiQueryPending;
        // The folder dialog when unset.
        std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, QString confirm)>
            pickDirectory;
        std::function<bool(const QUrl&)> openUrl;
        std::function<void(const QString&)> copyText;
    };

    ServicePanelBackend(app::ChatService& service, app::coordinator::CoordinatorClient* coord,
                        Hooks hooks = {}, QObject* parent = nullptr);
    Hooks& hooks() { return hooks_; }

    PanelSnapshot snapshot() const override;
    bool hasRoom(const QString& roomId) const override;
    QString humanAiLabel(const QString& email) const override;
    QString shortDisplayName(const QString& email) const override;
    QString botDisplayName(const QString& owner, const QString& device) const override;

    QCoro::Task<QMap<qint64, QString>> fetchRoomPresence(qint64 accountId, QString roomId,
                                                         QList<qint64> vids) override;
    QCoro::Task<> addRoomBot(QString roomId, PanelBot bot) override;
    QCoro::Task<> removeRoomBot(QString roomId, qint64 vid) override;
    QCoro::Task<> noteBotChange(QString roomId, QString actor, QString label, bool added) override;
    QCoro::Task<> attachGuestBot(QString roomId) override;
    QCoro::Task<> detachGuestBot(QString roomId) override;
    QCoro::Task<> relayGuestRoomCall(QString roomId, QString method, QString path,
                                     QJsonObject body) override;
    QCoro::Task<> selectThread(QString roomId) override;
    QCoro::Task<bool> removeRoomMember(QString roomId, QString email) override;
    void stop(const QString& roomId) override;

    QCoro::Task<std::optional<QString>> prepareRoomFolderUnder(QString roomId,
                                                               QString dir) override;
    QCoro::Task<int> roomMigrationPreview(QString roomId, QString folder) override;
    QCoro::Task<int> setRoomFolder(QString roomId, QString folder, bool move) override;

    QCoro::Task<QList<InviteView>> fetchRoomInvites(QString roomId) override;
    QCoro::Task<InviteView> createRoomInvite(QString roomId) override;
    QCoro::Task<> revokeInvite(QString roomId, QString code) override;

    QCoro::Task<std::optional<QString>> pickDirectory(QWidget* parent,
                                                      QString confirmText) override;
    bool openUrl(const QUrl& url) override;
    void copyText(const QString& text) override;
    void log(const QString& line) override;

  private:
    app::ChatService& service_;
    app::coordinator::CoordinatorClient* coord_;
    Hooks hooks_;
};

// The text of an operation that is not joined on this device.
QString notJoinedText();

}  // namespace vq::chat::panel
