#pragma once
// The home shell's backend in the app: the chat room service for rooms and chats, the
// application state for the connection and the account. This file is the shell's only
// reader of the application state.
//
//   auto backend = std::make_shared<AppHomeBackend>(services.state(), services.chat(),
//                                                   services.guideActions(), screens.links());
//   window.setHomeFactory([backend, sections] { return new HomeShell(backend, sections); });
//
// The threads, the current one, the thread operations, the room tree's moves, joins by
// code and the room folders are the service's; a guide chat's button reaches the shell
// through GuideActions.

#include <memory>

#include "links/deep_link_handler.h"
#include "ui/home/home_backend.h"

namespace vq::app {
class ChatService;
class MacosAppState;
class UrlOpener;
namespace rooms {
class GuideActions;
}
}  // namespace vq::app

namespace vq::home {

class AppHomeBackend : public HomeBackend {
    Q_OBJECT
  public:
    AppHomeBackend(app::MacosAppState& state, app::ChatService& chat,
                   app::rooms::GuideActions& guides, app::DeepLinkHandler& links,
                   std::shared_ptr<app::UrlOpener> opener = {}, QObject* parent = nullptr);

    HomeSnapshot snapshot() const override;
    QCoro::Task<> selectThread(QString id) override;
    QCoro::Task<> newThread() override;
    QCoro::Task<std::optional<QString>> newRoom(std::optional<QString> name,
                                                std::optional<QString> folder,
                                                std::optional<QString> parentId) override;
    QCoro::Task<> renameThread(QString id, QString title) override;
    QCoro::Task<> deleteThread(QString id) override;
    QCoro::Task<std::optional<RoomMoveQuote>> quoteRoomMove(
        QString roomId, std::optional<QString> parentId) override;
    QCoro::Task<RoomMovePlan> moveRoomUnder(QString roomId,
                                            std::optional<QString> parentId) override;
    QCoro::Task<QString> redeemInvite(QString code, std::function<void(JoinStep)> onStep) override;
    std::optional<QString> takeJoinMemberWarning() override;
    bool consumeFirstGuideLaunch() override;
    std::optional<QString> takePendingGuideAction() override;
    QCoro::Task<std::optional<QString>> ensureHostMemberDir() override;
    void attachPendingRoomFolders() override;
    QCoro::Task<std::optional<QString>> projectsRoot() override;
    std::optional<RoomNameClash> roomNameConflict(
        const QString& name, const std::optional<QString>& parentId) const override;
    void log(const QString& line) override;
    void tryRedeemDeepLink() override;
    bool openUrl(const QUrl& url) override;
    QUrl webConsoleUrl() const override;

  private:
    app::MacosAppState& state_;
    app::ChatService& chat_;
    app::rooms::GuideActions& guides_;
    app::DeepLinkHandler& links_;
    std::shared_ptr<app::UrlOpener> opener_;
};

// The joins an invitation link asks for, through the chat room service:
//   links.setInviteService(std::make_shared<ChatInvites>(chat));
class ChatInvites : public app::InviteService {
  public:
    explicit ChatInvites(app::ChatService& chat) : chat_(chat) {}
    QCoro::Task<QString> redeemInvite(QString token) override;
    std::optional<QString> takeJoinMemberWarning() override;

  private:
    app::ChatService& chat_;
};

}  // namespace vq::home
