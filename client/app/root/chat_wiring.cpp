#include "root/chat_wiring.h"

#include "ai/recorder/meeting_recorder.h"
#include "ai/recorder/qt_audio_capture.h"
#include "ai/turn/ai_turns.h"
#include "chat/chat_service.h"
#include "chat/files/attachments.h"
#include "chat/folders/root_prefs.h"
#include "chat/shares/share_core.h"
#include "core/app_log.h"
#include "core/app_state.h"
#include "core/coordinator_client.h"
#include "room_host/attach_gate.h"
#include "room_host/chat_host_server.h"
#include "room_host/guest_allowance.h"
#include "room_host/host_keep_awake.h"
#include "room_host/host_member_mount.h"
#include "room_host/room_share_push.h"
#include "share/folder_acl_store.h"
#include "share/room_share_registry.h"
#include "util/app_paths.h"
#include "util/app_time.h"

namespace vq::app {

std::optional<RoomShareEntry> roomShareEntry(const RoomShareRegistry& registry,
                                             const QString& name) {
    const auto info = registry.get(name);
    if (!info) return std::nullopt;
    return RoomShareEntry{info->room, info->host, info->device, info->accounts, info->parent};
}

bool setRoomShareEntry(RoomShareRegistry& registry, const QString& name,
                       const RoomShareEntry& entry) {
    const qint64 before = registry.revision();
    registry.set(name,
                 RoomShareInfo{entry.room, entry.host, entry.device, entry.accounts, entry.parent});
    return registry.revision() != before;
}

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
    QCoro::Task<std::optional<QList<JoinedRoomRef>>> fetchJoinedRooms(qint64 account) override {
        const auto rooms = co_await coord_.fetchJoinedRooms(account);
        if (!rooms) co_return std::nullopt;
        QList<JoinedRoomRef> out;
        for (const auto& r : *rooms) out.append({r.roomId, r.sharedVirtualId, r.ownerAccount});
        co_return out;
    }
    QCoro::Task<bool> refreshDevices() override {
        // A pass of the synchronisation: the list, the grants on this device, the peers.
        co_await state_.syncPeersNow();
        co_return true;
    }

  private:
    MacosAppState& state_;
    coordinator::CoordinatorClient& coord_;
};

// The coordination server's room invitations and the device list, for joining rooms.
class AppInvites final : public InviteCoordinator {
  public:
    AppInvites(MacosAppState& state, coordinator::CoordinatorClient& coord)
        : state_(state), coord_(coord) {}
    QCoro::Task<std::optional<IssuedInviteCode>> issueRoomInviteCode(qint64 hostVid,
                                                                     qint64 accountId,
                                                                     QString roomId) override {
        const auto r = co_await coord_.issueRoomInviteCode(hostVid, accountId, roomId);
        if (!r) co_return std::nullopt;
        co_return IssuedInviteCode{r->code, r->expiresAt};
    }
    QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteCode(QString code,
                                                                qint64 accountId) override {
        co_return toRedeem(co_await coord_.redeemRoomInviteCode(code, accountId));
    }
    QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteToken(qint64 accountId,
                                                                 QString token) override {
        co_return toRedeem(co_await coord_.redeemRoomInviteToken(accountId, token));
    }
    QCoro::Task<bool> revokeRoomInviteCode(QString code, qint64 accountId) override {
        co_return (co_await coord_.revokeRoomInviteCode(code, accountId)).has_value();
    }
    QCoro::Task<QList<coordinator::RemoteDevice>> fetchDevices(qint64 accountId) override {
        auto r = co_await coord_.fetchDevices(accountId);
        co_return r ? *r : QList<coordinator::RemoteDevice>{};
    }
    QCoro::Task<> syncPeersNow() override { co_await state_.syncPeersNow(); }
    QString joinBase() const override { return coordinatorOrigin() + QStringLiteral("/join/"); }

  private:
    static std::optional<RoomRedeem> toRedeem(
        const coordinator::Result<coordinator::RoomRedeem>& r) {
        if (!r) return std::nullopt;
        return RoomRedeem{r->sharedVirtualId, r->roomId, r->ownerAccount};
    }
    MacosAppState& state_;
    coordinator::CoordinatorClient& coord_;
};

// Shares, folder access, the room channel and the account's AI host as the chat
// service reaches them.
class AppPlaces final : public ChatPlacesPort {
  public:
    AppPlaces(MacosAppState& state, coordinator::CoordinatorClient& coord)
        : state_(state), coord_(coord) {}
    QList<PlaceShare> shares() const override {
        QList<PlaceShare> out;
        for (const auto& s : state_.shares().shares) out.append({s.path, s.name(), s.origin});
        return out;
    }
    QCoro::Task<> registerShare(QString path, QString origin) override {
        std::optional<QString> refused;
        try {
            const QString scope = QStringLiteral("account");
            const QString unnamed;
            co_await state_.registerShare(unnamed, path, scope, origin);
        } catch (const service_client::ShareRegisterException& e) {
            refused = e.code;
        }
        if (refused) throw std::runtime_error(("share_register failed: " + *refused).toStdString());
    }
    QCoro::Task<> removeShare(QString path) override { co_await state_.removeShare(path); }
    QCoro::Task<> refreshShares() override { co_await state_.refreshShares(); }
    std::set<qint64> shareAccounts(const QString& name) override {
        auto& store = state_.folderAcl();
        store.load();
        return store.allowed(name);
    }
    void setShareAccounts(const QString& name, const std::set<qint64>& ids) override {
        auto& store = state_.folderAcl();
        store.load();
        store.setAllowed(name, ids);
    }
    QCoro::Task<> pushFolderAcl() override { co_await state_.pushFolderAcl(); }
    std::optional<QString> talkRoot() const override { return state_.talk().talkRoot; }
    QCoro::Task<> registerTalkProject(QString root, QString role, QString device, QString project,
                                      QString listen, QString syncPeers,
                                      QString aiCommand) override {
        co_await state_.registerTalkProject(root, role, device, project, listen, syncPeers,
                                            aiCommand);
    }
    QCoro::Task<std::optional<qint64>> fetchAccountAiHost(qint64 accountId) override {
        const auto r = co_await coord_.fetchAccountAiHost(accountId);
        if (!r) co_return std::nullopt;
        co_return *r;
    }
    QCoro::Task<bool> setAccountAiHost(qint64 accountId, qint64 vid,
                                       std::function<void(const QString&)> log) override {
        auto setAccountAiHostTask = coord_.setAccountAiHost(accountId, vid, std::move(log));
        const auto r = co_await std::move(setAccountAiHostTask);
        co_return r.has_value();
    }

  private:
    MacosAppState& state_;
    coordinator::CoordinatorClient& coord_;
};

// The device's shares, folder access and room share registry as the chat service's
// rooms, attachments and share references use them; the share calls are the places'.
class AppShareCore final : public ChatShareCore {
  public:
    AppShareCore(MacosAppState& state, coordinator::CoordinatorClient& coord, AppPlaces& places)
        : state_(state), coord_(coord), places_(places) {}
    QList<LocalFolderShare> shares() const override {
        QList<LocalFolderShare> out;
        for (const auto& s : state_.shares().shares)
            out.append({s.nameField, s.path, s.received, s.origin});
        return out;
    }
    QCoro::Task<> refreshShares() override { return places_.refreshShares(); }
    QCoro::Task<> registerShare(QString path, QString origin) override {
        return places_.registerShare(std::move(path), std::move(origin));
    }
    QCoro::Task<> removeShare(QString path) override {
        return places_.removeShare(std::move(path));
    }
    void loadAcl() override { state_.folderAcl().load(); }
    std::set<qint64> allowedAccounts(const QString& share) const override {
        return state_.folderAcl().allowed(share);
    }
    void clearAllowed(const QString& share) override { state_.folderAcl().setAllowed(share, {}); }
    void addFileGrant(const QString& share, qint64 account, const QString& rel) override {
        state_.folderAcl().addFile(share, account, rel);
    }
    void removeFileGrants(qint64 account, const QList<QString>& keys) override {
        state_.folderAcl().removeFiles(account, keys);
    }
    QString fileKey(const QString& share, const QString& rel) const override {
        return FolderAclStore::fileKey(share, rel);
    }
    QCoro::Task<> pushFolderAcl() override { return places_.pushFolderAcl(); }
    std::optional<RoomShareEntry> roomShare(const QString& name) const override {
        return roomShareEntry(state_.roomShares(), name);
    }
    bool setRoomShare(const QString& name, const RoomShareEntry& e) override {
        return setRoomShareEntry(state_.roomShares(), name, e);
    }
    qint64 roomShareRevision() const override { return state_.roomShares().revision(); }
    QCoro::Task<std::optional<QString>> issueRoomInviteToken(qint64 capabilities, qint64 sharedVid,
                                                             qint64 ownerAccount,
                                                             QString roomId) override {
        const auto token =
            co_await coord_.issueRoomInviteToken(capabilities, sharedVid, ownerAccount, roomId);
        if (!token) {
            if (coordinator::unanswered(token.error())) co_return std::nullopt;
            throw std::runtime_error(token.error().message.toStdString());
        }
        co_return *token;
    }
    QCoro::Task<bool> redeemRoomInviteToken(qint64 granteeAccount, QString token) override {
        const auto done = co_await coord_.redeemRoomInviteToken(granteeAccount, token);
        if (!done) {
            if (coordinator::unanswered(done.error())) co_return false;
            throw std::runtime_error(done.error().message.toStdString());
        }
        co_return true;
    }

  private:
    MacosAppState& state_;
    coordinator::CoordinatorClient& coord_;
    AppPlaces& places_;
};

// The tick's view of the service.
class ServiceTick final : public ChatSync {
  public:
    ServiceTick(ChatService& service, AttachGate& gate) : service_(service), gate_(gate) {}
    QList<AccountAllowance> accountAllowances() override {
        QList<AccountAllowance> out;
        for (const AttachGate::AccountUse& a : gate_.accountUses())
            out.append({a.account, a.used, a.allowance});
        return out;
    }
    void noteChannelHeld(const QMap<qint64, qint64>& byAccount) override {
        gate_.setChannelHeld(byAccount);
    }
    bool servesAsAiHost() const override { return service_.servesAsAiHost(); }
    int refreshRoomShareAccounts() override { return service_.refreshRoomShareAccounts(); }
    QCoro::Task<> bindAccount(std::optional<qint64> accountId) override {
        return service_.bindAccount(accountId);
    }
    QCoro::Task<> ensureServerForOverlay(QString overlayIpv4) override {
        return service_.ensureServerForOverlay(std::move(overlayIpv4));
    }
    QCoro::Task<> syncAccountHost() override { return service_.syncAccountHost(); }
    QMap<QString, QList<qint64>> talkRoomBots() const override { return service_.talkRoomBots(); }
    QCoro::Task<jobs::OrderTaken> takeChannelOrder(jobs::ChannelOrder order) override {
        using Way = jobs::OrderTaken::Way;
        jobs::OrderTaken taken;
        auto planning = service_.planTalkOrder(order.vid, order.thread, order.text);
        TalkOrderPlan plan = co_await std::move(planning);
        if (plan.sender == TalkOrderSender::ownDevice) {
            taken.way = Way::command;
            co_return taken;
        }
        if (plan.sender == TalkOrderSender::refused) {
            taken.text = talkOrderRefusalText(plan.refusal, currentLang());
            taken.why = talkOrderRefusalLog(plan.refusal);
            co_return taken;
        }
        auto running =
            runMemberOrder(service_, &gate_, std::move(plan), order.job, order.text, order.vid);
        const MemberOrder done = co_await std::move(running);
        if (done.refusal != TalkOrderRefusal::none) {
            taken.text = talkOrderRefusalText(done.refusal, currentLang());
            taken.why = talkOrderRefusalLog(done.refusal);
            co_return taken;
        }
        taken.way = Way::memberTurn;
        taken.ok = done.outcome.ok;
        taken.text = done.outcome.text;
        co_return taken;
    }

  private:
    ChatService& service_;
    AttachGate& gate_;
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
    if (service.workEnded()) return;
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

// A guest room's bot as the room bots bring it: the folder it works in (whose outputs
// are pushed to the host), its re-attach to a room bound to this device, the bot cache.
ChatService::GuestBotHooks guestBotHooksOf(ChatService& service) {
    ChatService* s = &service;
    ChatService::GuestBotHooks hooks;
    hooks.defaultGuestBotFolder = [s](const QString& id) -> std::optional<QString> {
        QString folder = s->defaultGuestBotFolder(id);
        if (folder.isEmpty()) return std::nullopt;
        return folder;
    };
    hooks.attachGuestBot = [s](QString id) { return s->attachGuestBot(std::move(id)); };
    hooks.refreshRoomBotCache = [s] { s->detach(s->refreshRoomBotCache()); };
    return hooks;
}

}  // namespace chat_wiring_parts

using namespace chat_wiring_parts;

struct ChatWiring::Parts {
    Parts(AppTime& time, ChatService& service, MacosAppState& state,
          coordinator::CoordinatorClient& coord)
        : core(state, coord),
          invites(state, coord),
          places(state, coord),
          shareCore(state, coord, places),
          files(&shareCore),
          keepAwake(systemKeepAwake([](const QString& line) { AppLog::log(line); })),
          memberMount(memberMountParts(time)),
          facts(state),
          ai(time, service.aiRooms(), &facts, turnOptions(state)),
          tick(service, starter.gate()),
          recorder(time, recorderOptions()) {}
    AppChatCore core;
    AppInvites invites;
    AppPlaces places;
    AppShareCore shareCore;
    FileHooks files;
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
    // The member folder mount on a borrowed host is joined with the host's periphery.
    service_.wirePlaces(&parts_->places, &parts_->memberMount);
    service_.roomRoot().setEmailSource(
        [&state] { return state.registration().email.value_or(QString()); });
    service_.setHooks(&parts_->files);
    service_.setInviteCoordinator(&parts_->invites);
    service_.setOutputPusher(&parts_->pusher);
    service_.setGuestBotHooks(guestBotHooksOf(service_));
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

MeetingRecorder& ChatWiring::recorder() {
    return parts_->recorder;
}

AttachGate& ChatWiring::attachGate() {
    return parts_->starter.gate();
}

ChatWiring::~ChatWiring() {
    QObject::disconnect(parts_->following);
    service_.stopMirror();
    state_.setChatSync(nullptr);
    service_.setInviteCoordinator(nullptr);
    service_.setHooks(nullptr);
    service_.setOutputPusher(nullptr);
    service_.setGuestBotHooks({});
    service_.roomRoot().setEmailSource({});
    service_.wirePlaces(nullptr, nullptr);
    service_.wire(nullptr, nullptr, nullptr, nullptr);
}

}  // namespace vq::app
