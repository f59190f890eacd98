#pragma once
// ChatService: the chat room service. It holds the signed-in account's threads and rooms
// in memory, keeps them in a folder of their own ("chat/<account>" in the application
// directory), answers the room host server for the account's other devices, and tells
// the screens of every change (changed()).
//
// Life of a binding:
//   unbound ──bindAccount(A)──▶ clear, legacy move, config, ensureLoaded ──▶ loaded
//      ▲                                                                      │
//      └─────────────── clearForLogout ◀──── bindAccount(B ≠ A) rebinds ─────┘
//
// Everything runs on the event loop as coroutines and shares state without locks; work
// started without waiting is owned by the service (settle() waits for it). Its
// neighbours (app core, room host server, keep-awake, AI) come in through wire(); a
// service that was never wired does nothing.
//
// A device is the host of its rooms, or a client of the account's host (isClient): a
// client mirrors the host's rooms through its HostMirror (the list every 2 s, the open
// thread through a long poll, replicas while the host is away) and sends through its
// outbox while the host cannot be reached.
//
// The implementation is split by concern: chat_service.cpp (store, binding, loading),
// chat_service_calls.cpp (calls to a room host),
// chat_service_serve.cpp (posted messages, the stop), chat_service_threads.cpp
// (creating, importing, renaming, deleting, selecting), chat_service_tree.cpp (the room
// tree and moves), chat_service_send.cpp (sending and the composer),
// chat_service_host.cpp (binding to a host), chat_service_access.cpp (who a caller is).
// Concerns with state of their own are classes the service builds in its constructor
// with the store and the hooks they need, as it builds the store: HostMirror
// (mirror/), RoomFolders (folders/), RoomInvites (members/room_invites.h),
// RoomServing (serving/), ReadStates (read_states.h), GuestRooms
// (members/guest_rooms.h), RoomJoin (members/join.h), RoomMembers
// (members/room_members.h), GuestStores (members/guest_stores.h).
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/ai_records.h"
#include "chat/chat_config.h"
#include "chat/chat_hooks.h"
#include "chat/chat_records.h"
#include "chat/chat_seams.h"
#include "chat/folders/room_folders.h"
#include "chat/host_calls.h"
#include "chat/members/attempt_limit.h"
#include "chat/members/guest_plans.h"
#include "chat/members/guest_rooms.h"
#include "chat/members/guest_stores.h"
#include "chat/members/invites.h"
#include "chat/members/join.h"
#include "chat/members/room_invites.h"
#include "chat/members/room_members.h"
#include "chat/mirror/host_mirror.h"
#include "chat/places_port.h"
#include "chat/read_states.h"
#include "chat/room_store.h"
#include "chat/room_tree.h"
#include "chat/serving/room_serving.h"
#include "chat/talk_orders.h"
#include "chat/wake_up.h"
#include "util/task_scope.h"

namespace vq::app {

namespace room_api {
struct HostRequest;
}

class AppTime;
class AppTimer;
class AttachmentTransfers;
class RoomSharePins;
class RoomOutputPusher;
class ServiceRooms;
class TurnRooms;

struct ChatServiceOptions {
    // The application directory; empty: the app's own (appDir()).
    QString supportDir;
    // The roots of room and member folders (the app root's); none: the service keeps its
    // own. A guest store shares its owner's.
    rooms::FolderRootPrefs* folderRoots = nullptr;
};

class ChatService : public QObject {
    Q_OBJECT
  public:
    using Options = ChatServiceOptions;

    explicit ChatService(AppTime& time, Options options = {}, QObject* parent = nullptr);
    ~ChatService() override;

    void wire(ChatAppCore* core, RoomHostStarter* hostStarter, HostKeepAwake* keepAwake,
              ChatAiPort* ai);
    bool wired() const { return core_ != nullptr; }
    // The neighbours it was wired with (none before).
    ChatAppCore* appCore() const { return core_; }
    ChatAiPort* aiPort() const { return ai_; }
    // The rooms as this store's AI sees them (the AI's port onto this service).
    TurnRooms& aiRooms();
    AppTime& time() const { return time_; }
    // Mentions, attachments, room folders and shares as far as they exist (the default:
    // none). The hooks stay the caller's; nullptr goes back to the default.
    void setHooks(ChatHooks* hooks) { hooks_ = hooks ? hooks : &noHooks_; }
    ChatHooks& hooks() const { return *hooks_; }
    // The root new room folders go under, and the parent of the member folders.
    rooms::RoomRootPrefs& roomRoot() const { return opt_.folderRoots->rooms; }
    rooms::PublicHostRootPrefs& publicHostRoot() const { return opt_.folderRoots->publicHost; }

    // ---- binding and loading

    // Binds to the signed-in account (nothing: no change) and loads its store.
    QCoro::Task<> bindAccount(std::optional<qint64> accountId);
    QCoro::Task<> loadConfig();
    // Loads the store once per binding.
    QCoro::Task<> ensureLoaded();
    QCoro::Task<> clearForLogout();
    // Waits until the work started without waiting has ended.
    QCoro::Task<> settle();
    bool loaded() const { return loaded_; }
    std::optional<qint64> boundAccount() const { return boundAccount_; }

    // ---- files

    // The store folder, created when missing (0700).
    QString storeFolder();
    // A guest store's files of the layout before member folders, copied into its new
    // folder; the old folder stays beside as "<folder>.moved". Logged either way.
    void migrateGuestChat(const QString& from, const QString& to);
    // The application directory this service keeps its files under.
    QString appSupportDir() const { return supportDir(); }
    QString threadsDir();
    QString configFile() { return storeFolder() + QStringLiteral("/chat_config.json"); }
    QString ruleEnforceFile() { return storeFolder() + QStringLiteral("/rule_enforce.json"); }
    QCoro::Task<> saveConfig();
    // The host's thread list path for this account ("/threads?email=…").
    QString threadsPath() const;

    // ---- change and identity

    qint64 secsNow() const;
    QString newId() const;
    QString selfEmail() const;

    // ---- getters

    // The threads and the one way they change.
    RoomStore& store() { return store_; }
    const RoomStore& store() const { return store_; }

    // Newest first by the last human time when there is one, else the update time.
    QList<ThreadPtr> threads() const;
    QList<ThreadPtr> roomThreads() const;
    QList<ThreadPtr> chatThreads() const;
    ThreadPtr findThread(const QString& id) const;
    std::optional<QString> currentThreadId() const { return currentId_; }
    ThreadPtr currentThread() const;
    QList<ChatMessage> messages() const;
    bool busy() const;
    bool isThreadBusy(const QString& id) const;
    bool isThreadWorking(const QString& id) const;
    // Whether a room still waits for the answers of an AI query or order (the AI's view).
    bool aiQueryPendingIn(const QString& id) const;
    const AiEngineName& engineSpec() const { return aiEngineById(config_.aiEngine); }
    QString engineLabel() const { return engineSpec().label; }
    QCoro::Task<> setEngine(QString engineId, QString customCommand);
    bool aiAssistFor(const ChatThread& thread) const;
    QCoro::Task<> setAiAssist(QString roomId, bool on);
    QString lowMemoryNotice() const;
    // The setup notice of the last engine that could not start (shown as a hint).
    const std::optional<QString>& setupHint() const { return setupHint_; }
    void setSetupHint(const QString& message);
    void clearSetupHint();
    const ChatConfig& config() const { return config_; }
    const QList<OutboxEntry>& outbox() const { return mirror_.outbox(); }
    const QList<GuestRoomBinding>& guestRooms() const { return guests_.bindings(); }

    // ---- read state

    // The read counts and marking seen (ReadStates); the room host asks through these.
    ReadStates& readStates() { return reads_; }
    const ReadStates& readStates() const { return reads_; }
    bool setRead(const QString& id, qint64 count, const QString& email = {}, bool open = false) {
        return reads_.setRead(id, count, email, open);
    }
    qint64 readCountOfId(const QString& id, const QString& email) const {
        return reads_.countOfId(id, email);
    }

    // ---- calls to a room host

    // Throws HostCallError (RemoteHttpException for a status other than 200).
    QCoro::Task<Json> remoteCall(QString method, QString path, std::optional<Json> body = {},
                                 std::optional<QString> dial = {},
                                 std::optional<qint64> timeoutMs = {});
    // The same call, its answer's bytes as they came (an answer read off the event loop).
    QCoro::Task<QByteArray> remoteBytes(QString method, QString path, std::optional<Json> body = {},
                                        std::optional<QString> dial = {},
                                        std::optional<qint64> timeoutMs = {});
    QCoro::Task<Json> threadCall(QString id, QString method, QString path,
                                 std::optional<Json> body = {},
                                 std::optional<qint64> timeoutMs = {});
    std::optional<QString> resolveHostAddress() const;
    std::optional<QString> roomDialAddress(const QString& id) const;
    qint64 roomHostVidOf(const ChatThread& thread) const;
    void setHostReachable(bool reachable);
    std::optional<bool> hostReachable() const { return hostReachable_; }
    bool isClient() const;

    // ---- following the account's host (a client device): the list poll, the long poll
    // of the open thread, the outbox, replicas and read reports

    HostMirror& mirror() { return mirror_; }
    const HostMirror& mirror() const { return mirror_; }
    // The chat screen opened: the list every 2 s, the open thread through a long poll.
    void startMirror() { mirror_.start(); }
    void stopMirror() { mirror_.stop(); }
    bool mirrorRunning() const { return mirror_.running(); }
    // Whether the service's work has ended (its stop has begun).
    bool workEnded() const { return ended_; }
    // The host's copy replaces the local thread (HostMirror::applyThread).
    void applyRemoteThread(const Json& json) { mirror_.applyThread(json); }
    // Messages shown from the outbox, not yet in the host's copy.
    int pendingMessageCount() const { return mirror_.pendingMessageCount(); }
    // The live AI marks of a thread (as its host sent them on a client).
    QList<AiLiveMark> aiLiveIn(const QString& id) const;
    const std::optional<QString>& migrationNotice() const {
        return mirror_.replicas().migrationNotice();
    }
    void clearMigrationNotice() { mirror_.replicas().clearMigrationNotice(); }

    // ---- the host this device follows

    // Binds this device to a host (vid, name, overlay address) and loads its rooms.
    QCoro::Task<> setRemoteHostDevice(qint64 vid, QString name, QString address,
                                      bool borrowed = false,
                                      QString pickedBy = QStringLiteral("user"));
    // This device holds its own rooms again.
    QCoro::Task<> setRemoteHost();

    // ---- sending

    // The composer's message into the current thread: stored here or posted to the
    // thread's host (kept in the outbox while the host cannot be reached, kept not sent
    // when the host does not take it), with an AI turn when one is wanted. Never throws:
    // failures end as a "⚠️ " message or a log line.
    QCoro::Task<> send(QString text, QStringList attachments = {}, QList<ChatQuote> quotes = {});
    // The messages hosts did not take, kept for the user (HostMirror::unsent).
    const QList<OutboxEntry>& unsent() const { return mirror_.unsent(); }
    // Posts a message its host did not take once more, as it was written.
    QCoro::Task<> sendAgain(QString threadId, QString cid);
    // A message its host did not take leaves its thread and is kept no longer: what it
    // was (its text and quotes), for the composer; none when no such message is kept.
    std::optional<ChatMessage> takeBackUnsent(const QString& threadId, const QString& cid);
    // Asks the AI about a text in a new chat.
    QCoro::Task<> askAiAbout(QString text);
    // Adds the passage to message `index` of the thread, or removes it when there.
    QCoro::Task<> toggleHighlight(QString threadId, int index, QString passage);
    // The uploads and downloads, and what this device keeps of the files it moved.
    AttachmentTransfers& attachmentTransfers() { return *transfers_; }
    const AttachmentTransfers& attachmentTransfers() const { return *transfers_; }
    // The room share folders held for reads and uploads from other accounts.
    RoomSharePins& sharePins() const { return *sharePins_; }
    QList<std::shared_ptr<AttachmentTransfer>> transfersFor(const QString& threadId) const;
    const QList<std::shared_ptr<AttachmentTransfer>>& transfers() const;
    // A running transfer stops at its next check; a failed one is dismissed.
    void cancelTransfer(const QString& id);
    QCoro::Task<> retryTransfer(QString id);
    void notifyTransfers() { notifyListeners(); }

    // ---- serving rooms to the account's other devices

    // The server, its addresses, the answers and the long polls (RoomServing); the room
    // host, the wiring and the screens ask through these.
    RoomServing& serving() { return serving_; }
    const RoomServing& serving() const { return serving_; }
    // The server binds the addresses whose callers it can tell apart, whatever the
    // overlay address.
    QCoro::Task<> ensureServerForOverlay(QString) { return serving_.ensureServer(); }
    bool servesAsAiHost() const;
    QStringList servingAddrs() const { return serving_.servingAddrs(); }
    std::optional<Json> threadJson(const QString& id) const { return serving_.threadJson(id); }
    std::optional<Json> threadMetaJson(const QString& id, const QString& email) const {
        return serving_.threadMetaJson(id, email);
    }
    Json threadsMetaJson(const QString& email) const { return serving_.threadsMetaJson(email); }
    // The same two answers as the host sends them, serialized. They are kept until the
    // next change of the service (changed(), a read count), so many devices asking for
    // one thread cost one serialization: a change of a thread must end in changed().
    std::optional<QByteArray> threadWire(const QString& id) const {
        return serving_.threadWire(id);
    }
    QByteArray threadsMetaWire(const QString& email) const {
        return serving_.threadsMetaWire(email);
    }
    // The thread's wire form, serialized, once its seq passes `since`, or after 25 s as
    // it is; none when there is no such thread.
    QCoro::Task<std::optional<QByteArray>> watchThread(QString id, qint64 since) {
        return serving_.watchThread(std::move(id), since);
    }
    int waitingWatchers(const QString& id) const { return serving_.waitingWatchers(id); }
    QCoro::Task<std::optional<Json>> offlineThreadJson(QString id, qint64 since) {
        return serving_.offlineThreadJson(std::move(id), since);
    }
    // A message posted to this host: stored, and an AI turn run when one is asked for.
    // `fromOtherAccount`: the caller is no device of this account, whose attachment paths
    // must name files of the room (see chat/files/attachments.h). `answerKept`: told what
    // the turn's answer takes in the room, whole (TurnRequest).
    QCoro::Task<> runTurnInThread(QString id, QString text, QStringList attachments,
                                  std::optional<QString> clientMsgId, qint64 originVid,
                                  std::optional<QString> sender, bool fromOtherAccount = false,
                                  std::function<void(qint64)> answerKept = {});
    // Appends the user message of a posted message (no turn) and writes the thread.
    QCoro::Task<> storeUserMessage(TurnRequest request);
    bool publicHost() const { return config_.publicHost; }
    bool publicHostAllowExec() const { return config_.publicHostAllowExec; }
    QCoro::Task<> setPublicHost(bool on);
    QCoro::Task<> setPublicHostAllowExec(bool on);
    bool isGuestStore() const { return guestStore_; }

    // ---- threads and rooms

    // A new plain chat (on the host for a client), made current.
    QCoro::Task<> newThread();
    // A new room (on the host for a client), made current; the folder pins it.
    QCoro::Task<> newRoom(std::optional<QString> title, std::optional<QString> folder = {},
                          std::optional<QString> parentId = {});
    // Adds a whole thread unless one with its id is here. Throws json::FieldError when
    // it does not read.
    QCoro::Task<bool> importThread(Json json);
    // A copy of a thread back: "kept" (this one is as new), "replaced" (an older one set
    // aside as ".bak-…"), "restored". Throws json::FieldError when it does not read.
    QCoro::Task<QString> restoreThread(Json json, QString from);
    QCoro::Task<> selectThread(QString id);
    ThreadPtr currentRoom() const;
    bool roomHasKids(const QString& id) const;
    QStringList roomSiblingTitles(const std::optional<QString>& parentId) const;
    ThreadPtr roomNameConflict(const QString& name, const std::optional<QString>& parentId) const;
    // What moving a room under another (none: the top) would do, before anything moves.
    QCoro::Task<RoomMoveQuote> quoteRoomMove(QString roomId, std::optional<QString> parentId);
    QCoro::Task<RoomMovePlan> moveRoomUnder(QString roomId, std::optional<QString> parentId);
    QCoro::Task<QString> createThreadReturningId(QString creatorName, qint64 creatorVid,
                                                 QString dirLang, std::optional<QString> parentId,
                                                 bool isRoom, std::optional<QString> title);
    QCoro::Task<> renameThread(QString id, QString title);
    QCoro::Task<> deleteThread(QString id);
    int roomDepthOf(const QString& id) const;
    static bool isUnnamedRoomTitle(const QString& title);
    RoomBot selfBot() const;

    // ---- who a caller is (by the vid its overlay address carries; none: this device)

    bool aiCallerIsMirror(std::optional<qint64> vid) const;
    bool aiRequestAllowed(std::optional<qint64> vid) const;
    bool aiEngineBorrowAllowed(std::optional<qint64> vid) const;
    std::optional<qint64> guestAccountForVid(std::optional<qint64> vid) const;
    bool guestRoomAccessAllowed(std::optional<qint64> vid, const QString& roomId) const;
    bool guestRoomRemoved(std::optional<qint64> vid, const QString& roomId) const;
    std::optional<QString> guestSenderEmail(std::optional<qint64> vid, const QString& roomId) const;
    bool isGuestRoom(const QString& id) const;
    // (members/guest_access.cpp)
    members::GuestIdentity guestIdentityForVid(std::optional<qint64> vid) const;
    std::optional<qint64> accountForGranteeEmail(const QString& email) const;
    bool guestRoomMemberConfirmed(std::optional<qint64> vid, const ChatThread* room) const;
    bool guestRoomMemberGone(std::optional<qint64> vid, const ChatThread* room) const;

    // ---- guest rooms: rooms held by another device that this device takes part in
    // (GuestRooms, members/guest_rooms.h); the screens, the room host and the wiring ask
    // through these.

    GuestRooms& guests() { return guests_; }
    const GuestRooms& guests() const { return guests_; }
    using GuestMeta = vq::app::GuestMeta;
    using GuestBotHooks = vq::app::GuestBotHooks;
    bool isSelfBoundGuestRoom(const QString& id) const { return guests_.selfBound(id); }
    QCoro::Task<bool> selfBoundRoomGone(QString id) { return guests_.selfBoundGone(std::move(id)); }
    // The account whose store keeps a room bound to this device itself (none: not known).
    std::optional<qint64> selfBoundRoomAccount(const QString& id) const {
        const GuestRoomBinding* b = guests_.binding(id);
        if (!b || !guests_.selfBound(id) || b->hostAccount == 0) return std::nullopt;
        return b->hostAccount;
    }
    bool guestPollRunning() const { return guests_.pollRunning(); }
    QCoro::Task<> retryGuestRoomNow(QString id) { return guests_.retryNow(std::move(id)); }
    bool guestHostDown(const QString& id) const { return guests_.hostDown(id); }
    int guestFailureCount(const QString& id) const { return guests_.failureCount(id); }
    QCoro::Task<Json> relayGuestRoomCall(QString id, QString method, QString path,
                                         std::optional<Json> body = {},
                                         std::optional<qint64> timeoutMs = {}) {
        return guests_.relay(std::move(id), std::move(method), std::move(path), std::move(body),
                             timeoutMs);
    }
    QCoro::Task<> addGuestBinding(GuestRoomBinding binding) {
        return guests_.add(std::move(binding));
    }
    void setGuestMetaFetcher(GuestMetaFetcher fetcher) {
        guests_.setMetaFetcher(std::move(fetcher));
    }
    void setOutputPusher(RoomOutputPusher* pusher) { guests_.setOutputPusher(pusher); }
    void setGuestBotHooks(GuestBotHooks hooks) { guests_.setBotHooks(std::move(hooks)); }
    const GuestBotHooks& guestBotHooks() const { return guests_.botHooks(); }

    // ---- guest stores: the rooms of other accounts on a public host, one store per
    // account in its member folder (GuestStores, members/guest_stores.h)

    GuestStores& guestStores() { return guestStores_; }
    // The store of `accountId` rooted at `memberRoot`; the same account with another root
    // replaces the store it had.
    QCoro::Task<std::shared_ptr<ChatService>> guestStore(qint64 accountId, bool allowExec,
                                                         QString email, QString memberRoot) {
        return guestStores_.open(accountId, allowExec, std::move(email), std::move(memberRoot));
    }
    QCoro::Task<std::shared_ptr<ChatService>> guestStoreHoldingRoom(
        QString roomId, std::optional<qint64> account = {}) {
        return guestStores_.holding(std::move(roomId), account);
    }
    // A guest store's own: the account it holds the rooms of, its e-mail, its member folder.
    QString guestOwnerEmail() const { return guestStore_ ? guestEmail_ : QString(); }
    std::optional<qint64> guestStoreAccount() const {
        return guestStore_ ? boundAccount_ : std::nullopt;
    }
    const std::optional<QString>& guestMemberRoot() const { return guestStoreRoot_; }

    // ---- invitations and joining (chat/members/invites.cpp, RoomJoin in
    // chat/members/join.h)

    // The callers that failed to join this store's rooms, for the host's /join.
    AttemptLimit& joinAttempts() { return join_.attempts(); }

    // The store's invitations (RoomInvites); the screens and the room host ask through
    // these.
    void setInviteCoordinator(InviteCoordinator* coord) { invites_.setCoordinator(coord); }
    const InviteList& invites() const { return invites_.list(); }
    QCoro::Task<RoomInvite> createRoomInvite(QString roomId) {
        return invites_.create(std::move(roomId));
    }
    RoomInvite createInviteLocal(const QString& roomId) { return invites_.createLocal(roomId); }
    RoomInvite registerInviteLocal(RoomInvite invite) {
        return invites_.registerLocal(std::move(invite));
    }
    QCoro::Task<> revokeInvite(QString roomId, QString code) {
        return invites_.revoke(std::move(roomId), std::move(code));
    }
    bool revokeInviteLocal(const QString& roomId, const QString& code) {
        return invites_.revokeLocal(roomId, code);
    }
    QCoro::Task<QList<RoomInvite>> fetchRoomInvites(QString roomId) {
        return invites_.fetch(std::move(roomId));
    }
    QList<RoomInvite> activeInvitesLocal(const QString& roomId) const {
        return invites_.activeLocal(roomId);
    }
    QString inviteLink(const RoomInvite& invite) const { return invites_.link(invite); }
    // Joins the room behind a code, token or link; the title. Throws JoinError.
    QCoro::Task<QString> redeemInvite(QString text, JoinStepFn onStep = {}) {
        return join_.redeem(std::move(text), std::move(onStep));
    }
    // (room id, title), or none.
    std::optional<QPair<QString, QString>> redeemInviteLocal(const QString& key,
                                                             const QString& email,
                                                             qint64 accountId = 0);
    std::optional<QString> takeJoinMemberWarning() { return join_.takeMemberWarning(); }
    // The member and bot steps with their defaults (hooks unset).
    QCoro::Task<> addMemberIn(ChatService& store, QString roomId, QString email,
                              std::optional<qint64> accountId);
    QCoro::Task<> ensureMemberBotIn(ChatService& store, QString roomId, qint64 vid,
                                    QString deviceName, QString email);
    // A member's grant to a room released at the server (RoomMembers): whether it still
    // counts; a mark ends once the device list no longer shows it.
    bool grantReleased(qint64 account, const QString& roomId, bool stillListed) {
        return members_.grantReleased(account, roomId, stillListed);
    }
    const QSet<QPair<qint64, QString>>& releasedGrants() const { return members_.releasedGrants(); }
    // A join refused for want of a grant may only be early: the server made the grant,
    // this device's copy of the list does not show it yet. Fetches the list again, at
    // most once per RoomJoin::kJoinRefreshGapMs; whether it was fetched.
    QCoro::Task<bool> refreshDevicesForJoin() { return join_.refreshDevices(); }

    // ---- what the synchronisation tick calls besides the binding and the server

    // Refreshes the member accounts of the room shares; the number of entries changed.
    int refreshRoomShareAccounts();
    // Rebuilds the room share registry from the rooms (once after loading).
    QCoro::Task<> reseedRoomShares();
    // Follows or publishes the account's AI host: one pass at a time (chat_service_binding.cpp).
    QCoro::Task<> syncAccountHost();

    // ---- where rooms live (folders, member folders, host binding, guides, room channel)

    // Shares, folder access, the room channel and the account's AI host (nullptr: none).
    void wirePlaces(ChatPlacesPort* places, HostMemberMount* memberMount);
    ChatPlacesPort* places() const { return places_; }
    HostMemberMount* memberMount() const { return memberMount_; }

    // Room folders, shares and the owner and member folders (RoomFolders); the screens,
    // the room host and the AI ask through these.
    RoomFolders& folders() { return folders_; }
    const RoomFolders& folders() const { return folders_; }
    std::optional<QString> localRoomFolder(const QString& folder, const QString& roomId) const {
        return folders_.localFolder(folder, roomId);
    }
    QSet<QString> roomFolderPaths() const { return folders_.folderPaths(); }
    bool hostMemberDirUnreachable() const { return folders_.memberDirUnreachable(); }
    // A new room's folder: inside the picked folder, else in its parent room's folder,
    // else under the rooms' root; none when none could be made.
    QCoro::Task<std::optional<QString>> makeRoomFolder(ThreadPtr room,
                                                       std::optional<QString> picked);
    QCoro::Task<std::optional<QString>> prepareRoomFolderUnder(QString roomId, QString parent) {
        return folders_.prepareUnder(std::move(roomId), std::move(parent));
    }
    QCoro::Task<int> attachPendingRoomFolders() { return folders_.attachPending(); }
    // The same, started here and left to finish on its own (the screens' call).
    void attachPendingRoomFoldersSoon() { folders_.attachPendingSoon(); }
    QCoro::Task<std::optional<QString>> ensureHostMemberDir(bool force = false) {
        return folders_.ensureHostMemberDir(force);
    }
    QCoro::Task<> flushPendingRoomDirRename(ThreadPtr room) {
        return folders_.flushPendingRename(std::move(room));
    }
    // Answers the number of files copied from the old folder.
    QCoro::Task<qint64> setRoomFolder(QString roomId, QString folder, bool migrate) {
        return folders_.setFolder(std::move(roomId), std::move(folder), migrate);
    }
    QCoro::Task<qint64> roomMigrationPreview(QString roomId, QString folder) {
        return folders_.migrationPreview(std::move(roomId), std::move(folder));
    }
    QList<ThreadPtr> roomsMovableToNewRoot(const QString& oldRoot) const {
        return folders_.movableToNewRoot(oldRoot);
    }
    QCoro::Task<QPair<int, int>> moveRoomsToNewRoot(QString oldRoot, QString newRoot) {
        return folders_.moveToNewRoot(std::move(oldRoot), std::move(newRoot));
    }
    QCoro::Task<std::optional<QString>> ensureMemberFolder(qint64 accountId, QString email) {
        return folders_.ensureMemberFolder(accountId, std::move(email));
    }
    QCoro::Task<std::optional<Json>> memberDirShare(qint64 accountId, QString email) {
        return folders_.memberDirShare(accountId, std::move(email));
    }
    QCoro::Task<std::optional<QString>> myAiFolder() { return folders_.myAiFolder(); }

    // The account's AI host (chat_service_binding.cpp).
    std::optional<qint64> accountAiHostVid() const;
    std::optional<QString> accountAiHostLabel() const;
    QCoro::Task<bool> putAccountAiHost(qint64 vid, bool force = false);
    QCoro::Task<bool> claimAccountAiHost();
    bool isSelectableHostDevice(qint64 vid) const;
    QCoro::Task<bool> reconcileHostAvailability();
    const std::optional<QString>& hostRevokedNotice() const { return hostRevokedNotice_; }
    void clearHostRevokedNotice();
    std::optional<coordinator::RemoteDevice> hostDevice() const;
    std::optional<QString> remoteHostDisplayAddress() const;
    QString remoteHostLabel() const;
    QString remoteHostRoomLabel() const;
    // The same label for the device that hosts a guest room: the device list's name, else
    // the name the join recorded, else "기기 #" + its vid (empty when not known at all).
    QString guestRoomHostLabel(const ChatThread& thread) const;
    QString roomHostName(const ChatThread& thread) const;
    QString deviceNameForVid(qint64 vid) const;
    bool guestHostDownFor(const QString& id) const;
    static QString hostDownSinceText(qint64 since, qint64 now);
    static QString removalHostLabel(const QString& name, const QString& deviceWord,
                                    const QString& email);
    static std::optional<QString> removalOtherRoomTitle(bool blankPane, const QStringList& removed,
                                                        const std::optional<QString>& currentId,
                                                        bool currentIsRoom,
                                                        const QString& currentTitle);

    // Guide threads (chat_service_guides.cpp).
    QCoro::Task<> seedGuidesIfFirstRun();
    QCoro::Task<int> createGuideThreads();
    QCoro::Task<int> reseedGuides();
    bool consumeFirstGuideLaunch();
    QString guideFlagFile() { return storeFolder() + QStringLiteral("/seeded_guides.json"); }
    // Whether a new account gets the guide threads and a new room its first guiding
    // message: the app's own service does; services made for tests and tools start
    // empty unless they ask.
    void setSeedGuides(bool on) { seedGuides_ = on; }

    // The room channel (chat_service_talk.cpp): a status text, also logged.
    QCoro::Task<QString> ensureRoomTalkChannel();
    // How an order that the device `vid` sent on the room channel, naming the room
    // `roomId`, may run on this host (chat/talk_orders.h).
    // The bots' devices of each room this store holds, by thread id (this device left out).
    QMap<QString, QList<qint64>> talkRoomBots() const;
    QCoro::Task<TalkOrderPlan> planTalkOrder(qint64 vid, QString roomId, QString text);
    // A member's order as the member's guarded turn in its room (the plan's store); the
    // answer, or why there is none. `job` keeps a repeated order from posting twice;
    // `answerKept` as runTurnInThread's.
    QCoro::Task<TalkOrderOutcome> runTalkOrder(TalkOrderPlan plan, QString job, QString text,
                                               qint64 vid,
                                               std::function<void(qint64)> answerKept = {});

    // ---- members and bots (RoomMembers, members/room_members.h); the screens, the room
    // host and the wiring ask through these.

    RoomMembers& members() { return members_; }
    const RoomMembers& members() const { return members_; }
    QCoro::Task<> addRoomMember(QString roomId, QString email, qint64 accountId = 0) {
        return members_.add(std::move(roomId), std::move(email), accountId);
    }
    QCoro::Task<bool> removeRoomMember(QString roomId, QString email) {
        return members_.remove(std::move(roomId), std::move(email));
    }
    QCoro::Task<> addRoomBot(QString roomId, RoomBot bot) {
        return members_.addBot(std::move(roomId), std::move(bot));
    }
    QCoro::Task<> removeRoomBot(QString roomId, qint64 vid) {
        return members_.removeBot(std::move(roomId), vid);
    }
    QCoro::Task<> attachGuestBot(QString roomId) {
        return members_.attachGuestBot(std::move(roomId));
    }
    QCoro::Task<> detachGuestBot(QString roomId) {
        return members_.detachGuestBot(std::move(roomId));
    }
    QString defaultGuestBotFolder(const QString& roomId) const {
        return members_.guestBotFolder(roomId);
    }
    QCoro::Task<> refreshRoomBotCache() { return members_.refreshBotCache(); }
    QCoro::Task<> acceptRoomBind(QString roomId, bool add, qint64 hostAccount, QString hostName,
                                 qint64 hostVid, QString title) {
        return members_.acceptBind(std::move(roomId), add, hostAccount, std::move(hostName),
                                   hostVid, std::move(title));
    }
    bool dispatchAllowedForRoom(const QString& roomId, std::optional<qint64> callerVid,
                                const std::optional<QList<qint64>>& roomBots,
                                std::optional<qint64> roomHost) const {
        return members_.dispatchAllowed(roomId, callerVid, roomBots, roomHost);
    }

    // ---- AI bookkeeping the turns share

    BusyLedger& turnLedger() { return turnLedger_; }
    BusyLedger& jobLedger() { return jobLedger_; }
    // The rooms' live AI marks: a host's own (kept by the AI), a client's as its host
    // sent them.
    QHash<QString, QHash<QString, AiLiveMark>>& liveMarks() { return liveMarks_; }
    // A turn ended: the done mark when the answer stands, watchers woken, notified.
    void finishTurn(const QString& threadId);
    // Work owned by the service (not awaited by the caller).
    void detach(QCoro::Task<> task) { scope_.start(std::move(task)); }
    // Before the service is unwired at the program's end: no new request or poll, held
    // long polls answered now rather than at the end of their hold, then (on a local
    // event loop, at most `limit`) until the work in flight has ended, while the
    // neighbours it calls into still stand. False when `limit` passed first.
    bool shutDown(std::chrono::milliseconds limit);

  private:
    // What shutDown() and the destructor both end first: timers, loops, calls, long polls.
    void endWork();

  public:
    void log(const QString& line) const;
    // A failure the work goes on past: "<what>: <why>", each text once a minute.
    void logFailure(const QString& what, const std::exception& e) const;
    void logFailure(const QString& line) const;
    // A line whose repeats are those of `key` (another account's refusals: its account and
    // the reason), once a minute with the count of the others.
    void logThrottled(const QString& key, const QString& line) const;
    // Tells the screens (and the cached answers) that something changed.
    void notifyChanged() { notifyListeners(); }

  signals:
    void changed();
    // The rooms in memory were let go (a log-out, another account): what the screens
    // keep per room goes with them.
    void cleared();

  private:
    void notifyListeners() {
        serving_.noteChange();
        emit changed();
    }
    QString supportDir() const;
    // This device's vid, 0 while unknown.
    qint64 ownVid() const { return core_ ? core_->vid().value_or(0) : 0; }
    ThreadPtr findRoom(const QString& id) const;
    void removeThread(const QString& id);

    QCoro::Task<> clearInMemory();
    QCoro::Task<> migrateLegacyIfNeeded(qint64 accountId);
    QCoro::Task<> loadLocalThreads();
    QCoro::Task<> loadRuleEnforceMode();
    // Writes a store file whole through the atomic writer; failures are swallowed (the
    // next write tries again).
    QCoro::Task<bool> writeStoreFile(QString path, QByteArray bytes);

    // Posted messages.
    QCoro::Task<ThreadPtr> ensureThreadExists(QString id);
    bool isMirrorOfRoom(const ChatThread& thread) const;
    QCoro::Task<> backfillRoomHostVid();
    QCoro::Task<QStringList> vetIncomingAttachments(ThreadPtr thread, QStringList attachments,
                                                    bool fromOtherAccount = false);

    // The host changed: the threads are dropped and loaded again from the new host.
    QCoro::Task<> reloadFromHost();
    // What the host mirror and the room folders reach of this service.
    MirrorHooks mirrorHooks();
    FolderHooks folderHooks();
    InviteHooks inviteHooks();
    ServingHooks servingHooks();
    ReadHooks readHooks();
    RoomServing::ServerStart serverStart();
    GuestHooks guestHooks();
    JoinHooks joinHooks();
    MemberHooks memberHooks();
    GuestStoreHooks guestStoreHooks();

    // Sending.
    QCoro::Task<> sendSteps(QString typed, QString text, QStringList attachments,
                            QList<ChatQuote> quotes, QString id, bool wantsAi);
    // Posts a message the thread already shows (under its cid) to the thread's host and
    // takes the host's copy. Not taken: waiting in the outbox while the account's host
    // does not answer, else kept not sent with why. Throws when the host took it but its
    // copy does not read.
    QCoro::Task<> postShown(OutboxEntry entry);
    QCoro::Task<QStringList> landAttachments(ThreadPtr thread, QStringList attachments, bool client,
                                             bool guest, bool hosted);
    // `picked`: the attachments as the user picked them, sent again on a retry.
    QCoro::Task<bool> uploadAll(QString typed, QString id, bool intoRoom, QStringList attachments,
                                QList<ChatQuote> quotes, QStringList picked, QStringList* posted);
    ChatMessage userMessage(const ChatThread& thread, const QString& text,
                            const QStringList& attachments, const QList<ChatQuote>& quotes) const;
    void appendSystemMessage(const QString& threadId, const QString& text);

    // Threads.
    std::optional<QString> clampParent(std::optional<QString> parentId) const;
    // A room as this device makes it for itself or for a caller.
    ThreadPtr buildRoom(const QString& lang, std::optional<QString> parentId,
                        std::optional<QString> title, qint64 creatorVid, const QString& creatorName,
                        bool pinnedFolder);
    QString dirLangFor(const QString& wanted) const;
    // The new thread a host answered: its list, then the thread and its long poll.
    QCoro::Task<> followNewThread(std::optional<Json> body);
    void pickCurrentAfterDelete();
    std::optional<ChatMessage> roomGuideSeed(bool named) const;

    // Access.
    bool hasGranteeShare(qint64 vid, qint64 capabilityMask) const;
    bool isReachGrantee(qint64 vid) const { return hasGranteeShare(vid, 8 | 16); }
    bool isCapAiGrantee(qint64 vid) const { return hasGranteeShare(vid, 8); }

    AppTime& time_;
    // Before opt_: the options point at them when none were handed in.
    std::unique_ptr<rooms::FolderRootPrefs> ownFolderRoots_;
    Options opt_;

    // Neighbours (wire()).
    ChatAppCore* core_ = nullptr;
    RoomHostStarter* hostStarter_ = nullptr;
    HostKeepAwake* keepAwake_ = nullptr;
    ChatAiPort* ai_ = nullptr;
    std::unique_ptr<ServiceRooms> aiRooms_;

    // The store.
    bool guestStore_ = false;
    std::optional<qint64> boundAccount_;
    bool loaded_ = false;
    // A binding in progress: a second call for the same account waits for it.
    std::optional<qint64> bindingFor_;
    std::shared_ptr<WakeUp> bindingDone_;
    QString storeDir_;
    RoomStore store_;
    std::optional<QString> currentId_;
    RoomInvites invites_;
    std::unique_ptr<AttachmentTransfers> transfers_;
    std::unique_ptr<RoomSharePins> sharePins_;
    ChatHooks noHooks_;
    ChatHooks* hooks_ = &noHooks_;
    ChatConfig config_;
    bool ruleEnforcePassAll_ = false;
    std::optional<QString> setupHint_;
    std::optional<bool> hostReachable_;

    // Read counts per thread and member, their file and its delayed save.
    ReadStates reads_;

    // Serving: the server, the serialized answers and the long polls.
    RoomServing serving_;
    // Set when the service's work ended (its stop): no poll, watch or timer starts again.
    bool ended_ = false;

    // AI bookkeeping.
    BusyLedger turnLedger_;
    BusyLedger jobLedger_;
    QHash<QString, QHash<QString, AiLiveMark>> liveMarks_;

    // Following the host: the list poll, the long poll, the outbox, replicas, read
    // reports.
    HostMirror mirror_;
    // Room folders, shares, owner and member folders.
    RoomFolders folders_;
    // Guest rooms: the bindings, their shells' poll, output pushes.
    GuestRooms guests_;
    // Joining a room from its invitation, and the host's side of joins.
    RoomJoin join_;
    // Members and bots: the heal timer, heal attempts, room binds owed, released grants.
    RoomMembers members_;

    // Where rooms live.
    ChatPlacesPort* places_ = nullptr;
    HostMemberMount* memberMount_ = nullptr;
    std::optional<QString> guestStoreRoot_;
    bool syncingHost_ = false;
    bool claimAsked_ = false;
    std::optional<qint64> lastPublishedVid_;
    qint64 lastPublishedMs_ = 0;
    std::optional<QString> hostRevokedNotice_;
    bool firstGuideLaunch_ = false;
    bool seedGuides_ = false;

    // Guest stores: as one, its owner's e-mail; as their owner, the stores it holds.
    QString guestEmail_;
    GuestStores guestStores_;

    // Host calls in flight, aborted when the service goes.
    CallAbort calls_;

    mutable ThrottledLog failures_;

    // Last: it goes first, waiting for the work in flight while everything it uses stands.
    TaskScope scope_;
};

}  // namespace vq::app
