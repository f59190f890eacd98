// The chat store: the folder and its files, binding to an account, loading, clearing,
// change notification and the simple getters.
#include "chat/chat_service.h"
#include "chat/files/attachment_transfers.h"
#include "chat/files/share_pins.h"
#include "chat/service_rooms.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#include <stdexcept>
#include <utility>

#include <algorithm>

#include "chat/files/share_grants.h"
#include "chat/folders/room_paths.h"
#include "chat/room_api/room_api.h"
#include "chat/shares/room_shares.h"
#include "chat/store_files.h"
#include "util/app_paths.h"
#include "util/app_time.h"
#include "util/json_fields.h"
#include "util/outside_text.h"

namespace vq::app {

namespace {

QByteArray dumpBytes(const Json& j) {
    return QByteArray::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The elements of a list file up to the first that does not read.
template <typename T>
QList<T> readListPrefix(const Json& list) {
    QList<T> out;
    for (const auto& e : list) {
        try {
            out.append(T::fromJson(e));
        } catch (const json::FieldError&) {
            break;
        }
    }
    return out;
}

// A role service's hooks with what each of them reports back to the service: a change,
// a log line, a failure (throttled) and work of its own for the service to own.
template <typename Hooks>
Hooks reportingTo(ChatService* s, Hooks h) {
    h.changed = [s] { s->notifyChanged(); };
    h.log = [s](const QString& line) { s->log(line); };
    if constexpr (requires { h.logFailure; })
        h.logFailure = [s](const QString& line) { s->logFailure(line); };
    if constexpr (requires { h.detach; })
        h.detach = [s](QCoro::Task<> task) { s->detach(std::move(task)); };
    return h;
}

}  // namespace

ChatService::ChatService(AppTime& time, Options options, QObject* parent)
    : QObject(parent),
      time_(time),
      ownFolderRoots_(options.folderRoots ? nullptr : std::make_unique<rooms::FolderRootPrefs>()),
      opt_(std::move(options)),
      store_(RoomStore::Hooks{
          [this] { return secsNow(); },
          [this](const ChatThread& t) {
              reads_.autoMarkSeen(t);
              serving_.notifyWatchers(t.id);
              notifyListeners();
          },
          [this](const QString& id) { return threadsDir() + u'/' + id + QStringLiteral(".json"); },
          [this](QString path, QByteArray bytes) {
              return writeStoreFile(std::move(path), std::move(bytes));
          }}),
      invites_(inviteHooks()),
      reads_(store_, time, this, readHooks()),
      serving_(store_, time, this, serverStart(), servingHooks()),
      mirror_(store_, turnLedger_, time, this, mirrorHooks()),
      folders_(store_, time, folderHooks()),
      guests_(store_, time, this, guestHooks()),
      join_(store_, guests_, mirror_, invites_, time, this, joinHooks()),
      members_(store_, guests_, mirror_, calls_, time, this, memberHooks()),
      guestStores_(guestStoreHooks()),
      failures_(time, [this](const QString& line) { log(line); }),
      scope_(QStringLiteral("chat: background work failed"), time,
             [this](const QString& line) { log(line); }) {
    if (ownFolderRoots_) opt_.folderRoots = ownFolderRoots_.get();
    transfers_ = std::make_unique<AttachmentTransfers>(time, this, [this] { notifyListeners(); });
    sharePins_ = std::make_unique<RoomSharePins>();
    aiRooms_ = std::make_unique<ServiceRooms>(*this);
    // A member's removal ends the room's invitations through the store's own list.
    members_.inviteHooks().activeInviteCodes = [this](const QString& roomId) {
        QStringList codes;
        for (const auto& i : activeInvitesLocal(roomId)) codes.append(i.code);
        return codes;
    };
    members_.inviteHooks().revokeInvite = [this](QString roomId, QString code) {
        return revokeInvite(std::move(roomId), std::move(code));
    };
}

QCoro::Task<> ChatService::reloadFromHost() {
    mirror_.leaveHost();
    loaded_ = false;
    store_.clear();
    currentId_.reset();
    notifyListeners();
    co_await ensureLoaded();
}

ChatService::~ChatService() {
    // The work in flight then ends quickly, and before any member it uses goes.
    endWork();
    scope_.drain(TaskScope::kDrainLimit);
}

TurnRooms& ChatService::aiRooms() {
    return *aiRooms_;
}

void ChatService::endWork() {
    // No more polls or reports, the watch loops told they are superseded, host calls in
    // flight aborted (later ones fail before dialling), held long polls answered now. A
    // change seen while the stop drains starts none of it again.
    ended_ = true;
    mirror_.end();
    guests_.end();
    members_.end();
    calls_.abortAll();
    serving_.releaseWatchers();
}

void ChatService::wire(ChatAppCore* core, RoomHostStarter* hostStarter, HostKeepAwake* keepAwake,
                       ChatAiPort* ai) {
    core_ = core;
    hostStarter_ = hostStarter;
    keepAwake_ = keepAwake;
    ai_ = ai;
    // The guest stores read through the same neighbours, and let go of them with it.
    for (const auto& store : guestStores_.all()) store->wire(core, nullptr, nullptr, ai);
}

void ChatService::log(const QString& line) const {
    // Lines here quote room ids, names and paths that callers sent.
    if (core_) core_->log(oneLogLine(line));
}

void ChatService::logFailure(const QString& what, const std::exception& e) const {
    logFailure(what + QStringLiteral(": ") + QString::fromUtf8(e.what()));
}

void ChatService::logFailure(const QString& line) const {
    failures_.log(line);
}

void ChatService::logThrottled(const QString& key, const QString& line) const {
    failures_.log(key, line);
}

QString ChatService::supportDir() const {
    return opt_.supportDir.isEmpty() ? appDir() : opt_.supportDir;
}

QCoro::Task<> ChatService::settle() {
    co_await scope_.settle();
}

// ---- binding

QCoro::Task<> ChatService::bindAccount(std::optional<qint64> accountId) {
    if (!core_ || !accountId) co_return;
    if (boundAccount_ == accountId && loaded_) co_return;
    if (bindingFor_ == accountId && bindingDone_) {
        // The same binding is under way: loading it twice would list every thread twice.
        auto done = bindingDone_;
        co_await *done;
        co_return;
    }
    bindingFor_ = accountId;
    auto done = std::make_shared<WakeUp>();
    bindingDone_ = done;
    co_await clearInMemory();
    boundAccount_ = accountId;
    loaded_ = false;
    co_await migrateLegacyIfNeeded(*accountId);
    co_await loadConfig();
    co_await ensureLoaded();
    if (bindingDone_ == done) {
        bindingFor_.reset();
        bindingDone_.reset();
    }
    done->fire();
}

QCoro::Task<> ChatService::clearForLogout() {
    co_await clearInMemory();
    boundAccount_.reset();
}

QCoro::Task<> ChatService::clearInMemory() {
    // A read state changed in the last 300 ms belongs to the store being left.
    co_await reads_.flush();
    co_await serving_.stopServer();
    mirror_.clear();
    store_.clear();
    currentId_.reset();
    invites_.clear();
    guests_.clear();
    reads_.clear();
    turnLedger_.clear();
    jobLedger_.clear();
    liveMarks_.clear();
    if (ai_) ai_->dropAllSessions();
    // Host choice, public host settings, engine, per-room settings, last bot vid: all
    // back to their defaults.
    config_ = ChatConfig{};
    ruleEnforcePassAll_ = false;
    if (ai_) ai_->cancelAllAiQueries();
    hostReachable_.reset();
    if (ai_) ai_->dropAllResident(true);
    setupHint_.reset();
    claimAsked_ = false;
    hostRevokedNotice_.reset();
    folders_.clear();
    members_.clear();
    firstGuideLaunch_ = false;
    loaded_ = false;
    emit cleared();
    notifyListeners();
}

QCoro::Task<> ChatService::migrateLegacyIfNeeded(qint64 accountId) {
    const QString support = supportDir();
    const QString chatRoot = support + QStringLiteral("/chat");
    const QString marker = chatRoot + QStringLiteral("/.migrated");
    if (QFileInfo::exists(marker)) co_return;
    const QString account = chatRoot + u'/' + QString::number(accountId);
    ensurePrivateDir(account);
    for (const char* name : {"chat_config.json", "chat_outbox.json", "room_invites.json"}) {
        const QString from = support + u'/' + QLatin1String(name);
        if (QFileInfo(from).isFile()) moveOrCopy(from, account + u'/' + QLatin1String(name));
    }
    // The thread folder is copied too when it cannot be renamed: once the marker stands
    // nothing would ever look for it in the old place again.
    const QString threads = support + QStringLiteral("/chat_threads");
    if (QFileInfo(threads).isDir()) moveOrCopy(threads, account + QStringLiteral("/chat_threads"));
    ensurePrivateDir(chatRoot);
    auto writeStoreFileTask = writeStoreFile(marker, QByteArray());
    co_await std::move(writeStoreFileTask);
}

// ---- files

QString ChatService::storeFolder() {
    const QString name = boundAccount_ ? QString::number(*boundAccount_) : QStringLiteral("anon");
    const QString ownLayout = supportDir() + QStringLiteral("/chat/") + name;
    // A guest store keeps its files in the member folder it serves; the store's files of
    // the layout before move in when that folder is made.
    const bool memberFolder = guestStore_ && guestStoreRoot_;
    const QString path =
        memberFolder ? rooms::MemberFolder::chatDirFor(*guestStoreRoot_) : ownLayout;
    const bool made = !QFileInfo(path).isDir();
    ensurePrivateDir(path);
    if (memberFolder && made) migrateGuestChat(ownLayout, path);
    storeDir_ = path;
    return path;
}

void ChatService::migrateGuestChat(const QString& from, const QString& to) {
    const QFileInfo old(from);
    if (!old.isDir() || old.isSymLink()) return;
    QString failure;
    if (!copyTree(from, to)) {
        failure = QStringLiteral("cannot copy into ") + to;
    } else if (!QDir().rename(from, from + QStringLiteral(".moved"))) {
        failure = QStringLiteral("cannot rename to ") + from + QStringLiteral(".moved");
    }
    if (!failure.isEmpty()) {
        log(QStringLiteral("§6bz-114 R10 guest chat move failed (") + from + QStringLiteral("): ") +
            failure);
        return;
    }
    log(QStringLiteral("§6bz-114 R10 guest chat moved: ") + from + QString::fromUtf8(" → ") + to);
}

QString ChatService::threadsDir() {
    const QString path = storeFolder() + QStringLiteral("/chat_threads");
    ensurePrivateDir(path);
    return path;
}

QCoro::Task<bool> ChatService::writeStoreFile(QString path, QByteArray bytes) {
    try {
        co_await writeFileAtomic(path, bytes, time_);
        co_return true;
    } catch (const StoreWriteError&) {
        // The in-memory state stands; the next write of the file tries again.
        co_return false;
    }
}

QCoro::Task<> ChatService::saveConfig() {
    auto writeStoreFileTask = writeStoreFile(configFile(), dumpBytes(config_.toJson()));
    co_await std::move(writeStoreFileTask);
}

QString ChatService::threadsPath() const {
    const QString email = core_ ? core_->email() : QString();
    return room_api::ListThreads{email}.toRequest().target();
}

// ---- loading

QCoro::Task<> ChatService::loadConfig() {
    if (auto j = readStoreJson(configFile())) config_.apply(*j);
    if (auto j = readStoreJson(storeFolder() + QStringLiteral("/chat_outbox.json"));
        j && j->is_array())
        mirror_.restoreOutbox(readListPrefix<OutboxEntry>(*j));
    if (auto j = readStoreJson(storeFolder() + QStringLiteral("/chat_unsent.json"));
        j && j->is_array())
        mirror_.restoreUnsent(readListPrefix<OutboxEntry>(*j));
    if (auto bytes = readStoreFile(storeFolder() + QStringLiteral("/room_invites.json")))
        invites_.load(*bytes);
    guests_.load();
    co_await loadRuleEnforceMode();
}

QCoro::Task<> ChatService::loadRuleEnforceMode() {
    ruleEnforcePassAll_ = false;
    if (auto j = readStoreJson(ruleEnforceFile()); j && j->is_object()) {
        const Json* mode = json::member(*j, "mode");
        ruleEnforcePassAll_ = mode && mode->is_string() && mode->get<std::string>() == "passAll";
    }
    co_return;
}

QCoro::Task<> ChatService::ensureLoaded() {
    if (loaded_) co_return;
    loaded_ = true;
    const int epoch = mirror_.epoch();
    mirror_.replicas().loadIndex();
    mirror_.replicas().isolateForkedRooms();
    if (isClient()) {
        // A client's rooms come from its host: what it held itself goes there first.
        co_await mirror_.replicas().migrateLocalThreads();
        co_await mirror_.fetchList();
    } else {
        co_await loadLocalThreads();
        co_await seedGuidesIfFirstRun();
        detach([](ChatService* s) -> QCoro::Task<> {
            co_await s->folders_.ensureOwnerFolder();
        }(this));
    }
    if (epoch != mirror_.epoch()) co_return;  // another binding or host took over meanwhile
    if (!isClient() && !currentId_) {
        const auto sorted = threads();
        if (!sorted.isEmpty()) currentId_ = sorted.first()->id;
    }
    if (isClient() && currentId_) {
        co_await mirror_.fetchThread(*currentId_);
        mirror_.startWatch();
    } else if (!isClient() && ai_) {
        ai_->startJobWatchers(aiRooms());
    }
    if (!guestStore_) {
        // The rooms of other devices this device takes part in: their shells, their
        // poll, and those the coordination server knows and this device forgot.
        guests_.seedShells();
        guests_.ensurePoll();
        // The first poll at once, not at the timer's first tick.
        detach(guests_.refresh());
        detach(guests_.restoreFromServer());
    }
    if (!isClient()) {
        // The folders owed to rooms, then the room share registry rebuilt from the rooms,
        // then the room channel (which serves what the registry names).
        detach([](ChatService* s, int epoch) -> QCoro::Task<> {
            co_await s->attachPendingRoomFolders();
            if (epoch != s->mirror_.epoch()) co_return;
            co_await s->reseedRoomShares();
            if (epoch != s->mirror_.epoch()) co_return;
            co_await s->ensureRoomTalkChannel();
        }(this, epoch));
    }
    // What hosts did not take shows where it was written, until the host's copy comes.
    mirror_.showUnsent();
    members_.ensureHeal();
    notifyListeners();
}

QCoro::Task<> ChatService::loadLocalThreads() {
    QDirIterator it(threadsDir(), QDir::Files | QDir::NoSymLinks | QDir::Hidden);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.endsWith(QStringLiteral(".json"))) continue;
        auto j = readStoreJson(path);
        if (!j) continue;
        try {
            store_.add(std::make_shared<ChatThread>(ChatThread::fromJson(*j)));
        } catch (const json::FieldError& e) {
            // Only this thread is missing; its file stays for the next write of the id.
            logFailure(QStringLiteral("load: a thread file does not read: ") + path, e);
        }
    }
    co_await backfillRoomHostVid();
    reads_.load();
    co_await members_.refreshBotCache();
}

MirrorHooks ChatService::mirrorHooks() {
    MirrorHooks h;
    h.isClient = [this] { return isClient(); };
    h.currentId = [this] { return currentId_; };
    h.call = [this](QString method, QString path, std::optional<Json> body,
                    std::optional<QString> dial, std::optional<qint64> timeoutMs) {
        return remoteCall(std::move(method), std::move(path), std::move(body), std::move(dial),
                          timeoutMs);
    };
    h.callBytes = [this](QString method, QString path, std::optional<QString> dial,
                         std::optional<qint64> timeoutMs) {
        return remoteBytes(std::move(method), std::move(path), std::nullopt, std::move(dial),
                           timeoutMs);
    };
    h.dialOf = [this](const QString& id) { return roomDialAddress(id); };
    h.threadsPath = [this] { return threadsPath(); };
    h.hostName = [this] { return config_.remoteHostName.value_or(QString()); };
    h.selfEmail = [this] { return selfEmail(); };
    h.guestBinding = [this](const QString& id) { return guests_.binding(id); };
    h.retitleGuestRoom = [this](const QString& id, const QString& title) {
        guests_.edit(id, [&](GuestRoomBinding& b) { b.title = title; });
        detach(guests_.save());
    };
    h.dir = [this] { return storeFolder(); };
    h.threadsDir = [this] { return threadsDir(); };
    h.write = [this](QString path, QByteArray bytes) {
        return writeStoreFile(std::move(path), std::move(bytes));
    };
    h.arrived = [this](const ChatThread& t) {
        reads_.autoMarkSeen(t);
        detach(members_.refreshBotCache());
        notifyListeners();
        if (ai_ && t.isRoom) ai_->scanAiQueries(t.id);
    };
    h.refreshRoomBots = [this] { return members_.refreshBotCache(); };
    h.liveMarks = [this](const QString& id, QHash<QString, AiLiveMark> marks) {
        if (marks.isEmpty())
            liveMarks_.remove(id);
        else
            liveMarks_.insert(id, std::move(marks));
    };
    h.busy = [this] { return busy(); };
    h.finishTurn = [this](const QString& id) { finishTurn(id); };
    return reportingTo(this, std::move(h));
}

InviteHooks ChatService::inviteHooks() {
    InviteHooks h;
    h.isClient = [this] { return isClient(); };
    h.hostVid = [this]() -> std::optional<qint64> {
        if (isClient()) return config_.remoteHostVid;
        return core_ ? core_->vid() : std::nullopt;
    };
    h.accountId = [this]() -> std::optional<qint64> {
        return core_ ? core_->accountId() : std::nullopt;
    };
    h.now = [this] { return secsNow(); };
    h.call = [this](QString method, QString path, std::optional<Json> body) {
        return remoteCall(std::move(method), std::move(path), std::move(body));
    };
    // Written whole after every change through the atomic writer; the change does not wait.
    h.save = [this](QByteArray bytes) {
        detach([](ChatService* s, QByteArray bytes) -> QCoro::Task<> {
            auto writing = s->writeStoreFile(
                s->storeFolder() + QStringLiteral("/room_invites.json"), std::move(bytes));
            co_await std::move(writing);
        }(this, std::move(bytes)));
    };
    return reportingTo(this, std::move(h));
}

GuestHooks ChatService::guestHooks() {
    GuestHooks h;
    h.ownVid = [this] { return ownVid(); };
    h.isClient = [this] { return isClient(); };
    h.currentId = [this] { return currentId_; };
    h.selfEmail = [this] { return selfEmail(); };
    h.epoch = [this] { return mirror_.epoch(); };
    h.call = [this](QString method, QString path, std::optional<Json> body,
                    std::optional<QString> dial, std::optional<qint64> timeoutMs) {
        return remoteCall(std::move(method), std::move(path), std::move(body), std::move(dial),
                          timeoutMs);
    };
    h.threadCall = [this](QString id, QString method, QString path, std::optional<Json> body,
                          std::optional<qint64> timeoutMs) {
        return threadCall(std::move(id), std::move(method), std::move(path), std::move(body),
                          timeoutMs);
    };
    // A guest store's rooms were joined by its account, the account's own by the signed-in one.
    h.joinedAccount = [this]() -> std::optional<qint64> {
        if (!core_) return std::nullopt;
        return guestStore_ ? boundAccount_ : core_->accountId();
    };
    h.joinedRooms = [this](qint64 account) { return core_->fetchJoinedRooms(account); };
    h.file = [this] { return storeFolder() + QStringLiteral("/guest_rooms.json"); };
    h.write = [this](QString path, QByteArray bytes) {
        return writeStoreFile(std::move(path), std::move(bytes));
    };
    h.publicHostRoot = [this] { return publicHostRoot().current(); };
    h.guestStoreKeeps = [this](QString id, std::optional<qint64> account) {
        return guestStores_.keeps(std::move(id), account);
    };
    h.deleteRoom = [this](QString id) { return deleteThread(std::move(id)); };
    h.served = [this](const QString& id) { mirror_.roomServed(id); };
    return reportingTo(this, std::move(h));
}

JoinHooks ChatService::joinHooks() {
    JoinHooks h;
    h.core = [this] { return core_; };
    h.isClient = [this] { return isClient(); };
    h.followedHostVid = [this] { return config_.remoteHostVid; };
    h.followedHostName = [this] {
        const auto host = hostDevice();
        return host ? host->deviceName : QString();
    };
    h.call = [this](QString method, QString path, std::optional<Json> body,
                    std::optional<QString> dial) {
        return remoteCall(std::move(method), std::move(path), std::move(body), std::move(dial));
    };
    h.redeemLocal = [this](QString key, QString email) { return redeemInviteLocal(key, email); };
    h.addMember = [this](QString roomId, QString email, qint64 account) {
        return addMemberIn(*this, std::move(roomId), std::move(email), account);
    };
    // The guest store holding the room (a public host's), the member added there.
    h.addMemberHeld = [this](QString roomId, QString email, qint64 account, qint64 owner) {
        return [](ChatService* s, QString roomId, QString email, qint64 account,
                  qint64 owner) -> QCoro::Task<std::optional<QString>> {
            std::optional<qint64> of;
            if (owner != 0) of = owner;
            const std::shared_ptr<ChatService> store = co_await s->guestStores_.holding(roomId, of);
            if (!store) co_return std::nullopt;
            co_await s->addMemberIn(*store, roomId, email, account);
            QString title;
            if (const auto j = store->serving().threadJson(roomId); j && (*j)["title"].is_string())
                title = json::toQString((*j)["title"]);
            co_return title;
        }(this, std::move(roomId), std::move(email), account, owner);
    };
    h.attachGuestBot = [this](QString roomId) {
        return members_.attachGuestBot(std::move(roomId));
    };
    h.select = [this](QString id) { return selectThread(std::move(id)); };
    h.setCurrent = [this](QString id) { currentId_ = std::move(id); };
    return reportingTo(this, std::move(h));
}

MemberHooks ChatService::memberHooks() {
    MemberHooks h;
    h.core = [this] { return core_; };
    h.ownVid = [this] { return ownVid(); };
    h.isClient = [this] { return isClient(); };
    h.guestStore = [this] { return guestStore_; };
    h.selfEmail = [this] { return selfEmail(); };
    h.knownStoreDir = [this] { return storeDir_; };
    h.config = [this]() -> const ChatConfig& { return config_; };
    h.editConfig = [this](std::function<void(ChatConfig&)> change) {
        change(config_);
        return saveConfig();
    };
    h.threadCall = [this](QString id, QString method, QString path, std::optional<Json> body) {
        return threadCall(std::move(id), std::move(method), std::move(path), std::move(body));
    };
    h.select = [this](QString id) { return selectThread(std::move(id)); };
    h.callerIsMirror = [this](std::optional<qint64> vid) { return aiCallerIsMirror(vid); };
    h.accounts = [this](const ChatThread& room) { return roomAccounts(*this, room); };
    h.shareOnJoin = [this](ThreadPtr room) {
        return ensureRoomShareOnJoin(*this, std::move(room));
    };
    h.regrantShareRefs = [this](ThreadPtr room) {
        return regrantShareRefs(*this, std::move(room));
    };
    h.revokeShareRefs = [this](ThreadPtr room, QList<qint64> gone) {
        return revokeShareRefs(*this, std::move(room), std::move(gone));
    };
    h.shareCore = [this] { return hooks_->shareCore(*this); };
    h.ensureServer = [this] { return serving_.ensureServer(); };
    h.ensureTalkChannel = [this] {
        return [](ChatService* s) -> QCoro::Task<> { co_await s->ensureRoomTalkChannel(); }(this);
    };
    return reportingTo(this, std::move(h));
}

GuestStoreHooks ChatService::guestStoreHooks() {
    GuestStoreHooks h;
    h.isGuestStore = [this] { return guestStore_; };
    h.isClient = [this] { return isClient(); };
    // A guest store reads through the same neighbours, hooks and places as its owner.
    h.make = [this](qint64 account, QString email, QString memberRoot) {
        auto store = std::make_shared<ChatService>(time_, opt_);
        store->guestStore_ = true;
        store->boundAccount_ = account;
        store->guestStoreRoot_ = std::move(memberRoot);
        store->guestEmail_ = email.trimmed();
        store->wire(core_, nullptr, nullptr, ai_);
        store->setHooks(hooks_ == &noHooks_ ? nullptr : hooks_);
        store->places_ = places_;
        return store;
    };
    h.setTerms = [](ChatService& store, QString email, bool allowExec) {
        store.config_.publicHostAllowExec = allowExec;
        store.guestEmail_ = email.trimmed();
    };
    h.publicHostRoot = [this] { return publicHostRoot().current(); };
    h.accountForEmail = [this](const QString& email) { return accountForGranteeEmail(email); };
    h.allowExec = [this] { return publicHostAllowExec(); };
    h.log = [this](const QString& line) { log(line); };
    return h;
}

FolderHooks ChatService::folderHooks() {
    FolderHooks h;
    h.isClient = [this] { return isClient(); };
    h.borrowedEngine = [this] { return config_.borrowedEngine; };
    h.guestStore = [this] { return guestStore_; };
    h.guestStoreRoot = [this] { return guestStoreRoot_; };
    h.guestStoreOpen = [this](qint64 account) { return guestStores_.isOpen(account); };
    h.email = [this] { return core_ ? core_->email() : QString(); };
    h.roomRoot = [this]() -> rooms::RoomRootPrefs& { return roomRoot(); };
    h.publicHostRoot = [this]() -> rooms::PublicHostRootPrefs& { return publicHostRoot(); };
    h.places = [this] { return places_; };
    h.memberMount = [this] { return memberMount_; };
    h.isGuestRoom = [this](const QString& id) { return isGuestRoom(id); };
    h.isMirrorOfRoom = [this](const ChatThread& t) { return isMirrorOfRoom(t); };
    h.botFolder = [this](const QString& id) { return members_.guestBotFolder(id); };
    h.hostAddress = [this] { return resolveHostAddress(); };
    h.call = [this](QString method, QString path, std::optional<Json> body,
                    std::optional<QString> dial, std::optional<qint64> timeoutMs) {
        return remoteCall(std::move(method), std::move(path), std::move(body), std::move(dial),
                          timeoutMs);
    };
    h.dropResident = [this](const QString& id) {
        if (ai_) ai_->dropResident(aiRooms(), id, true);
    };
    h.reshareMoved = [this](ThreadPtr room, QString oldFolder) {
        return hooks_->reshareMovedRoom(*this, std::move(room), std::move(oldFolder));
    };
    return reportingTo(this, std::move(h));
}

ReadHooks ChatService::readHooks() {
    ReadHooks h;
    h.isClient = [this] { return isClient(); };
    h.report = [this](const ChatThread& t) { mirror_.reportRead(t); };
    h.currentId = [this] { return currentId_; };
    h.working = [this](const QString& id) { return isThreadWorking(id); };
    h.selfEmail = [this] { return selfEmail(); };
    h.file = [this] { return storeFolder() + QStringLiteral("/chat_read_state.json"); };
    h.write = [this](QString path, QByteArray bytes) {
        return writeStoreFile(std::move(path), std::move(bytes));
    };
    h.countsChanged = [this] { serving_.noteChange(); };
    h.changed = [this] { notifyListeners(); };
    h.detach = [this](QCoro::Task<> task) { detach(std::move(task)); };
    return h;
}

RoomServing::ServerStart ChatService::serverStart() {
    return [this](QStringList addrs) -> QCoro::Task<std::unique_ptr<RoomHostServer>> {
        if (!hostStarter_)
            return []() -> QCoro::Task<std::unique_ptr<RoomHostServer>> {
                co_return std::unique_ptr<RoomHostServer>();
            }();
        return hostStarter_->start(std::move(addrs), *this);
    };
}

ServingHooks ChatService::servingHooks() {
    ServingHooks h;
    h.serves = [this] { return !guestStore_ && core_; };
    h.ownVid = [this] { return ownVid(); };
    h.ensureLoaded = [this] { return ensureLoaded(); };
    h.threads = [this] { return threads(); };
    h.readCount = [this](const ChatThread& t, const QString& email) {
        return reads_.countOf(t, email);
    };
    h.isGuestRoom = [this](const QString& id) { return isGuestRoom(id); };
    h.engineLabel = [this] { return engineLabel(); };
    h.engineId = [this] { return config_.aiEngine; };
    h.liveMarks = [this](const QString& id) -> const QHash<QString, AiLiveMark>* {
        auto it = liveMarks_.constFind(id);
        return it == liveMarks_.cend() ? nullptr : &*it;
    };
    h.replica = [this](const QString& id) { return mirror_.replicas().read(id); };
    h.keepAwake = [this](bool serving) {
        if (keepAwake_) keepAwake_->update(serving);
    };
    h.changed = [this] { notifyListeners(); };
    h.log = [this](const QString& line) { log(line); };
    return h;
}

std::optional<QString> ChatHooks::roomsRoot(ChatService& service) {
    return service.roomRoot().current();
}

void ChatService::wirePlaces(ChatPlacesPort* places, HostMemberMount* memberMount) {
    places_ = places;
    memberMount_ = memberMount;
}

// ---- change and identity

qint64 ChatService::secsNow() const {
    return time_.nowSecs();
}

QString ChatService::newId() const {
    const quint32 r = QRandomGenerator::global()->bounded(65536u);
    return QString::number(time_.nowMs()) + u'_' + QStringLiteral("%1").arg(r, 4, 16, QChar(u'0'));
}

QString ChatService::selfEmail() const {
    return core_ ? core_->email() : QString();
}

// ---- getters

QList<ThreadPtr> ChatService::threads() const {
    QList<ThreadPtr> out = store_.all();
    auto activity = [](const ThreadPtr& t) { return t->humanAt > 0 ? t->humanAt : t->updatedAt; };
    std::stable_sort(out.begin(), out.end(), [&](const ThreadPtr& a, const ThreadPtr& b) {
        return activity(a) > activity(b);
    });
    return out;
}

QList<ThreadPtr> ChatService::roomThreads() const {
    QList<ThreadPtr> out;
    for (const auto& t : threads())
        if (t->isRoom) out.append(t);
    return out;
}

QList<ThreadPtr> ChatService::chatThreads() const {
    QList<ThreadPtr> out;
    for (const auto& t : threads())
        if (!t->isRoom) out.append(t);
    return out;
}

ThreadPtr ChatService::findThread(const QString& id) const {
    return store_.find(id);
}

ThreadPtr ChatService::findRoom(const QString& id) const {
    auto t = store_.find(id);
    return t && t->isRoom ? t : nullptr;
}

void ChatService::removeThread(const QString& id) {
    store_.remove(id);
}

ThreadPtr ChatService::currentThread() const {
    return currentId_ ? findThread(*currentId_) : nullptr;
}

QList<ChatMessage> ChatService::messages() const {
    auto t = currentThread();
    return t ? t->messages : QList<ChatMessage>();
}

bool ChatService::busy() const {
    return currentId_ && isThreadBusy(*currentId_);
}

bool ChatService::isThreadBusy(const QString& id) const {
    return turnLedger_.contains(id) || jobLedger_.contains(id);
}

bool ChatService::isThreadWorking(const QString& id) const {
    if (isThreadBusy(id)) return true;
    auto it = liveMarks_.find(id);
    return it != liveMarks_.end() && !it->isEmpty();
}

bool ChatService::aiQueryPendingIn(const QString& id) const {
    return ai_ && ai_->aiQueryPendingIn(id);
}

QCoro::Task<> ChatService::setEngine(QString engineId, QString customCommand) {
    config_.aiEngine = aiEngineById(engineId).id;
    config_.customAiCommand = customCommand.trimmed();
    if (ai_) {
        ai_->dropAllResident(false);
        ai_->dropAllSessions();
    }
    co_await saveConfig();
    notifyListeners();
}

bool ChatService::aiAssistFor(const ChatThread& thread) const {
    if (!thread.isRoom) return true;
    if (auto stored = config_.aiAssistOf(thread.id)) return *stored;
    if (thread.guestHostVid) return false;
    return thread.members.size() <= 1;
}

QCoro::Task<> ChatService::setAiAssist(QString roomId, bool on) {
    config_.setAiAssist(roomId, on);
    co_await saveConfig();
    notifyListeners();
}

QString ChatService::lowMemoryNotice() const {
    return ai_ ? ai_->lowMemoryNotice() : QString();
}

void ChatService::setSetupHint(const QString& message) {
    setupHint_ = message;
    notifyListeners();
}

void ChatService::clearSetupHint() {
    if (!setupHint_) return;
    setupHint_.reset();
    notifyListeners();
}

QList<AiLiveMark> ChatService::aiLiveIn(const QString& id) const {
    auto it = liveMarks_.find(id);
    if (it == liveMarks_.end()) return {};
    QList<AiLiveMark> out = it->values();
    std::sort(out.begin(), out.end(),
              [](const AiLiveMark& a, const AiLiveMark& b) { return a.firstSeen < b.firstSeen; });
    return out;
}

void ChatService::finishTurn(const QString& threadId) {
    auto t = findThread(threadId);
    if (!t) return;
    if (isThreadWorking(threadId)) return;
    // The done mark is no news of its own: the watchers and the screens are told below.
    if (t->lastVisibleIsAssistant()) store_.amend(*t, [](ChatThread& r) { r.aiDone = true; });
    serving_.notifyWatchers(threadId);
    notifyListeners();
}

}  // namespace vq::app
