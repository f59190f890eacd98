#pragma once
// What the home shell needs of the rest of the app: a plain snapshot of the threads and
// of the connection, and the operations its screens call. App implements it over the
// chat room service and the application state (AppHomeBackend); tests hand in a fake.
//
//   auto backend = std::make_shared<AppHomeBackend>(state, services.chat(), guides);
//   HomeSnapshot s = backend->snapshot();           // copied, cheap to keep
//   connect(backend.get(), &HomeBackend::changed, view, &RoomListView::refresh);
//
// Times in the snapshot are whole Unix seconds, as the thread records keep them.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QWidget;

namespace vq::home {

enum class ChatRole { user, assistant, system };

struct HomeMessage {
    ChatRole role = ChatRole::user;
    QString text;
    bool mine = true;  // a user message of this account (another member's in a room: false)
};

// One room or chat as the shell shows it.
struct HomeThread {
    QString id;
    QString title;
    bool isRoom = false;
    QString parentId;  // empty: top level
    bool guide = false;
    qint64 updatedAt = 0;    // seconds
    qint64 lastHumanAt = 0;  // seconds, 0: none
    int messageCount = 0;
    QString preview;  // previewText() of its messages, or of the stored last preview
    int pendingApprovals = 0;
    QString folder;  // empty: none
    bool folderPinned = false;
    bool projectRoom = false;  // a guest room, or one with at least two members
    int memberCount = 0;       // the member chip's count: the list or the host's, 0 when none

    // Joined as a guest of another host.
    bool guest = false;
    QString hostLabel;
    bool hostReachable = true;
    qint64 hostLastSeen = 0;  // seconds, 0: never
    bool guestRemoved = false;
    qint64 guestRemovedAt = 0;  // seconds, 0: not recorded
    bool hostStoppedServing = false;
    QString owner;  // the room owner's e-mail

    bool busy = false;        // an AI turn holds it, or live AI marks are on it
    bool working = false;     // busy, or a job runs in it
    bool unseenDone = false;  // an answer finished that nobody has looked at yet
    int unreadCount = 0;
    bool mentionsMe = false;

    bool operator==(const HomeThread&) const = default;
};

struct HomeSnapshot {
    QList<HomeThread> threads;   // in the service's order
    QString currentId;           // empty: none
    bool isClient = false;       // this device uses another device as its room host
    bool hostMemberDir = false;  // room folders live in the host's member folder

    bool tunnelActive = false;
    QString deviceName;
    QString overlayAddress;  // empty: not known
    QString email;           // empty: not known
    QString notice;          // what keeps the mesh from following the account; empty: none

    const HomeThread* find(const QString& id) const;
    const HomeThread* current() const { return currentId.isEmpty() ? nullptr : find(currentId); }
    QList<HomeThread> rooms() const;
    QList<HomeThread> chats() const;
};

enum class JoinStage { code, host, connect, thread, bot };
inline constexpr int kJoinStageCount = 5;

// One progress report of a join.
struct JoinStep {
    JoinStage stage = JoinStage::code;
    std::optional<QString> detail;
    bool done = false;
    std::optional<QString> retry;
};

enum class RoomMovePlan {
    move,
    treeOnly,
    denyNotRoom,
    denyGuest,
    denyHasKids,
    denyBusy,
    denySelf,
    denySameParent,
    denyDepth,
    denyPathTooLong
};

struct RoomMoveQuote {
    RoomMovePlan plan = RoomMovePlan::denyNotRoom;
    QString fromPath;
    QString toPath;
    qint64 fileCount = 0;
    qint64 byteCount = 0;
    int longestPath = 0;
    int pathLimit = 260;
    std::optional<QString> fromParentTitle;
    std::optional<QString> toParentTitle;
};

// The room a new room's name collides with: its title as written, and when it was made
// (from its id; none when the id tells none).
struct RoomNameClash {
    QString title;
    std::optional<qint64> createdAtMs;
    bool operator==(const RoomNameClash&) const = default;
};

class HomeBackend : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    virtual HomeSnapshot snapshot() const = 0;

    // ---- rooms and chats
    virtual QCoro::Task<> selectThread(QString id) = 0;
    virtual QCoro::Task<> newThread() = 0;
    // The new room's id (it is also the current thread then), none when none came back.
    virtual QCoro::Task<std::optional<QString>> newRoom(std::optional<QString> name,
                                                        std::optional<QString> folder,
                                                        std::optional<QString> parentId) = 0;
    virtual QCoro::Task<> renameThread(QString id, QString title) = 0;
    virtual QCoro::Task<> deleteThread(QString id) = 0;
    // parentId none: the top level. None back: the room went away meanwhile.
    virtual QCoro::Task<std::optional<RoomMoveQuote>> quoteRoomMove(
        QString roomId, std::optional<QString> parentId) = 0;
    virtual QCoro::Task<RoomMovePlan> moveRoomUnder(QString roomId,
                                                    std::optional<QString> parentId) = 0;
    // Joins the room behind an invitation code: the room's title, empty when unknown.
    // Throws with a text for the user. Stages may still be reported after it returned.
    virtual QCoro::Task<QString> redeemInvite(QString code,
                                              std::function<void(JoinStep)> onStep) = 0;
    virtual std::optional<QString> takeJoinMemberWarning() = 0;
    virtual bool consumeFirstGuideLaunch() = 0;
    // The action a guide chat asked for (guideActionTick), cleared by the call.
    virtual std::optional<QString> takePendingGuideAction() = 0;
    virtual QCoro::Task<std::optional<QString>> ensureHostMemberDir() = 0;
    virtual void attachPendingRoomFolders() = 0;
    // The folder rooms are created under; none when not chosen.
    virtual QCoro::Task<std::optional<QString>> projectsRoot() = 0;

    // The sibling room a new room's name collides with under `parentId` (none: the top
    // level), by the room service's rule; none when the name is free. Over the snapshot
    // unless the backend has the service.
    virtual std::optional<RoomNameClash> roomNameConflict(
        const QString& name, const std::optional<QString>& parentId) const;

    // ---- the app core
    virtual void log(const QString& line) = 0;
    virtual void tryRedeemDeepLink() = 0;
    // False when nothing took the address.
    virtual bool openUrl(const QUrl& url) = 0;
    virtual QUrl webConsoleUrl() const = 0;
    // The system folder picker over `parent` (it goes with `parent`); empty when
    // cancelled.
    virtual QCoro::Task<QString> pickFolder(QWidget* parent, QString confirmText);

  signals:
    // Anything in the snapshot changed.
    void changed();
    // A guide chat asked for a jump; takePendingGuideAction() says where.
    void guideActionTick();
};

}  // namespace vq::home
