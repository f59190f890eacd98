#pragma once
// A home backend over a snapshot kept in memory: rooms and chats are selected, made,
// renamed, deleted and moved here, with room folders moved on disk when they exist. It
// serves the window that has no services behind it (tests, the widget gallery, the room
// list benchmark), and tests script what it cannot know (joins, folder picks, failures).
//
//   auto backend = std::make_shared<MemoryHomeBackend>();
//   backend->state().threads = {...};
//   backend->notify();

#include <QSet>
#include <QStringList>

#include "ui/home/home_backend.h"

namespace vq::home {

class MemoryHomeBackend : public HomeBackend {
    Q_OBJECT
  public:
    explicit MemoryHomeBackend(QObject* parent = nullptr);

    HomeSnapshot& state() { return state_; }
    void notify() { emit changed(); }

    HomeSnapshot snapshot() const override { return state_; }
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
    void attachPendingRoomFolders() override { ++attachCalls; }
    QCoro::Task<std::optional<QString>> projectsRoot() override;
    void log(const QString& line) override { logLines << line; }
    void tryRedeemDeepLink() override { ++deepLinkTries; }
    bool openUrl(const QUrl& url) override;
    QUrl webConsoleUrl() const override;
    QCoro::Task<QString> pickFolder(QWidget* parent, QString confirmText) override;

    // Stores a guide chat's request and raises guideActionTick.
    void requestGuideAction(const QString& action);

    // Scripts and records.
    std::function<QCoro::Task<>(QString, std::function<void(JoinStep)>)> joinScript;
    std::optional<QString> joinWarning;
    bool firstGuideLaunch = false;
    std::optional<QString> pendingGuideAction;
    std::optional<QString> root;       // the projects root
    std::optional<QString> memberDir;  // the host member directory
    QString pickedFolder;              // what the folder picker answers
    bool realPicker = false;           // the folder dialog itself answers instead
    bool openResult = true;
    QSet<QString> failingDeletes;  // deleteThread throws for these
    QStringList logLines;
    QList<QUrl> opened;
    QStringList deleted;
    QList<QPair<QString, QString>> renamed;
    struct NewRoomCall {
        std::optional<QString> name, folder, parentId;
    };
    QList<NewRoomCall> newRooms;
    int newThreads = 0;
    int attachCalls = 0;
    int deepLinkTries = 0;
    int selects = 0;

  private:
    HomeThread* find(const QString& id);
    HomeSnapshot state_;
    int nextId_ = 1;
};

}  // namespace vq::home
