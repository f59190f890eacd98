// Threads and rooms: creation here or on the host (for a client), creation on behalf of
// a caller (with the room tree's parent limit), import and restore of whole threads,
// renaming, deletion and selection.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

#include "chat/chat_service.h"
#include "chat/files/share_grants.h"
#include "chat/folders/room_paths.h"
#include "chat/room_api/room_api.h"
#include "chat/welcome_texts.h"

namespace vq::app {

namespace {

QString norm(const QString& email) {
    return email.trimmed().toLower();
}

// Removes the records of thread `id` put aside in `dir` ("<id>.json.bak-<seconds>").
void dropRecordsPutAside(const QString& dir, const QString& id) {
    const QString prefix = id + QStringLiteral(".json.bak-");
    const QDir d(dir);
    for (const QString& name : d.entryList({prefix + u'*'}, QDir::Files | QDir::Hidden)) {
        // Only seconds after the prefix: "<id>.json.bak-<n>.json" is another thread's.
        bool seconds = false;
        name.mid(prefix.size()).toLongLong(&seconds);
        if (seconds) QFile::remove(d.filePath(name));
    }
}

}  // namespace

bool ChatService::isUnnamedRoomTitle(const QString& title) {
    return rooms::isUnnamedRoomTitle(title);
}

RoomBot ChatService::selfBot() const {
    RoomBot bot;
    bot.vid = ownVid();
    bot.owner = selfEmail();
    bot.device = core_ ? core_->hostname() : QString();
    bot.ai = QStringLiteral("mine");
    return bot;
}

void ChatService::pickCurrentAfterDelete() {
    const auto sorted = threads();
    currentId_ = sorted.isEmpty() ? std::nullopt : std::optional<QString>(sorted.first()->id);
    reads_.markSeen(currentThread().get());
}

int ChatService::roomDepthOf(const QString& id) const {
    ThreadPtr t = findThread(id);
    int depth = 0;
    QSet<QString> seen;
    while (t && t->parentId && !seen.contains(t->id)) {
        seen.insert(t->id);
        ThreadPtr parent = findThread(*t->parentId);
        if (!parent) break;
        if (++depth >= 11) break;
        t = parent;
    }
    return depth;
}

std::optional<QString> ChatService::clampParent(std::optional<QString> parentId) const {
    // New rooms sit at depth 2 at most: a parent at depth 2 or more gives way to its own
    // parent until one at depth 0 or 1 is found.
    std::optional<QString> candidate = parentId;
    while (candidate && roomDepthOf(*candidate) >= 2) {
        ThreadPtr t = findThread(*candidate);
        candidate = (t && t->parentId && findThread(*t->parentId)) ? t->parentId : std::nullopt;
    }
    if (!candidate || !findRoom(*candidate)) return std::nullopt;
    return candidate;
}

QString ChatService::dirLangFor(const QString& wanted) const {
    if (wanted == u"en" || wanted == u"ko") return wanted;
    return core_ && core_->language() == AppLang::ko ? QStringLiteral("ko") : QStringLiteral("en");
}

ThreadPtr ChatService::buildRoom(const QString& lang, std::optional<QString> parentId,
                                 std::optional<QString> title, qint64 creatorVid,
                                 const QString& creatorName, bool pinnedFolder) {
    const bool titleCounts = title && !isUnnamedRoomTitle(*title);
    // The folder is made once the room stands (makeRoomFolder); until then a room waits
    // for one unless the user picked a folder of their own.
    const std::optional<QString> folder;
    auto room = std::make_shared<ChatThread>(
        newId(), titleCounts ? title->trimmed() : QString::fromUtf8("새 프로젝트"), secsNow(),
        QList<ChatMessage>());
    room->isRoom = true;
    room->parentId = clampParent(parentId);
    room->folder = folder;
    const QString self = selfEmail();
    if (!self.isEmpty()) room->members = {self};
    if (!guestStore_) {
        room->bots = {selfBot()};
    } else if (creatorVid != 0 && !self.isEmpty()) {
        room->bots = {RoomBot{creatorVid, self, creatorName, QStringLiteral("borrow")}};
    }
    room->onboarded = titleCounts;
    room->folderPinned = pinnedFolder;
    room->folderPending = !folder && !pinnedFolder;
    if (auto seed = roomGuideSeed(titleCounts)) room->messages.append(*seed);
    room->hostVid = ownVid();
    room->dirLang = lang;
    if (guestStore_)
        room->owner = self;
    else
        room->hostName = core_ ? core_->hostname() : QString();
    room->readMark = room->visibleCount();
    return room;
}

QCoro::Task<std::optional<QString>> ChatService::makeRoomFolder(ThreadPtr room,
                                                                std::optional<QString> picked) {
    std::optional<QString> named;
    if (room->onboarded) named = room->title;
    // Inside the folder the user picked; else beside its siblings in the parent room's
    // folder; else under the rooms' root.
    const ThreadPtr parent = room->parentId ? findRoom(*room->parentId) : nullptr;
    const QString base = picked   ? *picked
                         : parent ? parent->folder.value_or(QString()).trimmed()
                                  : QString();
    if (base.isEmpty()) {
        auto underRoot = folders_.createUnderRoot(room->id, named, room->dirLang);
        co_return co_await std::move(underRoot);
    }
    auto inBase = folders_.createIn(base, room->id, named, room->dirLang);
    co_return co_await std::move(inBase);
}

QCoro::Task<QString> ChatService::createThreadReturningId(QString creatorName, qint64 creatorVid,
                                                          QString dirLang,
                                                          std::optional<QString> parentId,
                                                          bool isRoom,
                                                          std::optional<QString> title) {
    ThreadPtr thread;
    if (isRoom) {
        thread = buildRoom(dirLangFor(dirLang), parentId, title, creatorVid, creatorName, false);
    } else {
        thread = std::make_shared<ChatThread>(newId(), QString::fromUtf8("새 대화"), secsNow(),
                                              QList<ChatMessage>());
    }
    store_.add(thread);
    std::optional<QString> made;
    if (isRoom) {
        auto making = makeRoomFolder(thread, std::nullopt);
        made = co_await std::move(making);
    }
    auto writing = store_.write(thread, [&](ChatThread& t) {
        if (!made) return;
        t.folder = made;
        t.folderPending = false;
    });
    co_await std::move(writing);
    notifyListeners();
    // A copy: QCoro moves from an lvalue given to co_return, and the thread keeps its id.
    co_return QString(thread->id);
}

QCoro::Task<> ChatService::followNewThread(std::optional<Json> body) {
    try {
        const room_api::HostRequest request = room_api::NewThread{}.toRequest();
        auto call = remoteCall(request.methodText(), request.target(), body);
        const Json answer = co_await std::move(call);
        co_await mirror_.fetchList();
        const QString created = room_api::NewThreadReply::fromJson(answer).id;
        if (isValidThreadId(created)) {
            currentId_ = created;
            co_await mirror_.fetchThread(created);
            mirror_.startWatch();
        }
    } catch (const std::exception& e) {
        // The host's thread shows when the list brings it.
        logFailure(QStringLiteral("new thread: the host's thread does not load"), e);
    }
    notifyListeners();
}

QCoro::Task<> ChatService::newThread() {
    reads_.markSeen(currentThread().get());
    if (isClient()) {
        co_await followNewThread(std::nullopt);
        co_return;
    }
    auto thread = std::make_shared<ChatThread>(newId(), QString::fromUtf8("새 대화"), secsNow(),
                                               QList<ChatMessage>());
    thread->messages.append(ChatMessage(
        ChatRole::assistant, newThreadWelcome(core_ ? core_->language() : AppLang::en), secsNow()));
    thread->readMark = thread->visibleCount();
    store_.add(thread);
    currentId_ = thread->id;
    co_await store_.write(thread);
    notifyListeners();
}

QCoro::Task<> ChatService::newRoom(std::optional<QString> title, std::optional<QString> folder,
                                   std::optional<QString> parentId) {
    reads_.markSeen(currentThread().get());
    const QString trimmed = title.value_or(QString()).trimmed();
    const QString lang = dirLangFor(QString());
    if (isClient()) {
        room_api::NewThread room;
        room.room = true;
        room.dirLang = lang;
        room.parent = parentId;
        if (!trimmed.isEmpty()) room.title = trimmed;
        room.deviceName = core_ ? core_->hostname() : QString();
        co_await followNewThread(room.toRequest().body);
        co_return;
    }
    const bool pinned = folder && !folder->trimmed().isEmpty();
    ThreadPtr room = buildRoom(lang, parentId,
                               trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed),
                               0, QString(), pinned);
    store_.add(room);
    currentId_ = room->id;
    std::optional<QString> picked;
    if (pinned) picked = folder->trimmed();
    auto making = makeRoomFolder(room, picked);
    const std::optional<QString> made = co_await std::move(making);
    auto writing = store_.write(room, [&](ChatThread& r) {
        if (!made) return;
        r.folder = made;
        r.folderPending = false;
    });
    co_await std::move(writing);
    notifyListeners();
}

QCoro::Task<bool> ChatService::importThread(Json json) {
    auto thread = std::make_shared<ChatThread>(ChatThread::fromJson(json));
    if (findThread(thread->id)) co_return false;
    store_.add(thread);
    co_await store_.write(thread);
    // A member's room works in the member's folder from its first turn on.
    if (guestStore_) co_await folders_.ensureMemberRoomFolder(thread);
    reads_.setRead(thread->id, thread->visibleCount(), selfEmail());
    notifyListeners();
    co_return true;
}

QCoro::Task<QString> ChatService::restoreThread(Json json, QString from) {
    auto copy = std::make_shared<ChatThread>(ChatThread::fromJson(json));
    const QString id = copy->id;
    QString result = QStringLiteral("restored");
    qint64 replacedSeq = 0;
    if (const ThreadPtr local = findThread(id)) {
        if (local->seq >= copy->seq) co_return QStringLiteral("kept");
        // The shorter record is kept beside the restored one. A member's store keeps the
        // latest of them only: what another account restores again and again does not
        // pile up here, and its last restore can still be undone.
        const QString path = threadsDir() + u'/' + id + QStringLiteral(".json");
        if (QFileInfo::exists(path)) {
            if (guestStore_) dropRecordsPutAside(threadsDir(), id);
            QFile::rename(path, path + QStringLiteral(".bak-") + QString::number(secsNow()));
        }
        replacedSeq = local->seq;
        // A copy that names no folder here (one sent by another account never does) keeps
        // the folder the room works in, with the files in it.
        if (!copy->folder && local->folder) {
            copy->folder = local->folder;
            copy->folderPinned = local->folderPinned;
            copy->shareName = local->shareName;
        }
        removeThread(id);
        result = QStringLiteral("replaced");
    }
    QString note = QString::fromUtf8("📦 사본에서 복구");
    if (!from.isEmpty()) note += QStringLiteral(" (") + from + u')';
    note += QString::fromUtf8(" — 메시지 ") + QString::number(copy->messages.size()) +
            QString::fromUtf8("개, seq ") + QString::number(copy->seq);
    if (result == u"replaced")
        note += QString::fromUtf8(" · 호스트의 더 짧은 기록(seq ") + QString::number(replacedSeq) +
                QString::fromUtf8(")은 .bak으로 보관");
    const ChatMessage restored(ChatRole::system, note, secsNow());
    store_.add(copy);
    auto editing = store_.edit(copy, [&](ChatThread& t) { t.messages.append(restored); });
    co_await std::move(editing);
    if (guestStore_) co_await folders_.ensureMemberRoomFolder(copy);
    reads_.setRead(id, copy->visibleCount(), selfEmail());
    log(QString::fromUtf8("§0e 복구: 방 ") + id + u' ' + result + QStringLiteral(" (from ") + from +
        u')');
    notifyListeners();
    co_return QString(result);
}

QCoro::Task<> ChatService::selectThread(QString id) {
    reads_.markSeen(currentThread().get());
    currentId_ = id;
    const ThreadPtr t = findThread(id);
    const bool followed = isClient() || isGuestRoom(id) || (t && t->guestHostVid);
    if (t) {
        store_.amend(*t, [](ChatThread& r) {
            r.aiDone = false;
            r.hostAiDone = false;
        });
        // The host learns that the user opened it with the next read report.
        if (followed) mirror_.noteOpened(id);
        reads_.markSeen(t.get());
        notifyListeners();
    }
    if (followed) {
        detach(mirror_.fetchThread(id));
        mirror_.startWatch();
    }
    co_return;
}

ThreadPtr ChatService::currentRoom() const {
    const ThreadPtr t = currentThread();
    return t && t->isRoom ? t : nullptr;
}

bool ChatService::roomHasKids(const QString& id) const {
    return std::any_of(store_.all().cbegin(), store_.all().cend(),
                       [&](const ThreadPtr& t) { return t->parentId == id; });
}

QStringList ChatService::roomSiblingTitles(const std::optional<QString>& parentId) const {
    QStringList out;
    for (const auto& t : store_.all())
        if (t->isRoom && t->parentId == parentId) out << t->title;
    return out;
}

ThreadPtr ChatService::roomNameConflict(const QString& name,
                                        const std::optional<QString>& parentId) const {
    const auto title = duplicateRoomName(name, roomSiblingTitles(parentId));
    if (!title) return nullptr;
    for (const auto& t : store_.all())
        if (t->isRoom && t->parentId == parentId && t->title == *title) return t;
    return nullptr;
}

QCoro::Task<> ChatService::renameThread(QString id, QString title) {
    title = title.trimmed();
    if (title.isEmpty()) co_return;
    const bool remote = isClient() || isGuestRoom(id);
    if (remote) {
        const room_api::HostRequest request = room_api::RenameThread{id, title}.toRequest();
        try {
            auto call = threadCall(id, request.methodText(), request.target(), request.body);
            co_await std::move(call);
        } catch (const std::exception& e) {
            // The host's copy arrives through synchronisation, or not at all.
            logFailure(QStringLiteral("rename: the host did not take the new title"), e);
        }
    }
    ThreadPtr t = findThread(id);
    if (!t || (t->title == title && t->onboarded)) {
        notifyListeners();
        co_return;
    }
    // The title stands before the folder follows it; a host's copy brings it back.
    store_.amend(*t, [&](ChatThread& r) {
        r.title = title;
        r.onboarded = true;
    });
    if (!remote) {
        // A temporary folder takes the first real title, once.
        if (t->isRoom && !isUnnamedRoomTitle(title)) co_await folders_.renameOnce(t, title);
        co_await store_.edit(t);
    }
    notifyListeners();
}

QCoro::Task<> ChatService::deleteThread(QString id) {
    const bool wasCurrent = currentId_ == id;

    const GuestRoomBinding* found = guests_.binding(id);
    if (found) {
        // The files of this device it referenced close to its members with it, the host's
        // account among them while the binding still names it.
        if (const ThreadPtr t = findThread(id)) co_await revokeRoomShareRefs(*this, t);
        found = guests_.binding(id);
        if (!found) co_return;
        const GuestRoomBinding binding = *found;
        guests_.remove(id);
        co_await guests_.save();
        const std::optional<qint64> account = core_ ? core_->accountId() : std::nullopt;
        if (account && core_) {
            for (const auto& d : core_->devices()) {
                if (d.virtualId != binding.hostVid || !d.sharedFromAccount) continue;
                detach([](ChatAppCore* core, qint64 a, qint64 v, QString room) -> QCoro::Task<> {
                    co_await core->releaseRoomInviteGrant(a, v, room);
                }(core_, *account, binding.hostVid, id));
                break;
            }
        }
        removeThread(id);
        guests_.forget(id);
        // Its bots no longer count for this device.
        co_await members_.refreshBotCache();
        if (wasCurrent) {
            pickCurrentAfterDelete();
            mirror_.startWatch();
        }
        notifyListeners();
        co_return;
    }

    if (ai_) ai_->dropResident(aiRooms(), id, true);
    const bool client = isClient();
    if (client) {
        try {
            const room_api::HostRequest request = room_api::DeleteThread{id}.toRequest();
            auto call = remoteCall(request.methodText(), request.target());
            co_await std::move(call);
        } catch (const std::exception& e) {
            // The local copy goes either way; the host's list brings it back if it stands.
            logFailure(QStringLiteral("delete: the host did not delete the thread"), e);
        }
    } else if (isValidThreadId(id)) {
        QFile::remove(threadsDir() + u'/' + id + QStringLiteral(".json"));
    }

    ThreadPtr t = findThread(id);
    // A thread this store does not hold is not deleted here: nobody is told of it (an id
    // another store holds, the owner's room asked about through a member's store, stays
    // that store's business).
    if (!t && !client) co_return;
    const std::optional<qint64> ownVid = core_ ? core_->vid() : std::nullopt;
    const auto own = core_ ? core_->ownDevice() : std::nullopt;
    if (!client && t && t->isRoom && ownVid && own) {
        const QString self = norm(selfEmail());
        for (const QString& member : t->members) {
            if (norm(member) == self) continue;
            for (const auto& g : own->shares) {
                if (norm(g.granteeEmail) != norm(member) || g.granteeAccountId == 0 ||
                    (g.capabilities & (16 | 8)) == 0)
                    continue;
                detach([](ChatService* svc, qint64 account, qint64 vid, QString room,
                          QString who) -> QCoro::Task<> {
                    const bool ok = co_await svc->core_->releaseRoomInviteGrant(account, vid, room);
                    svc->log(QString::fromUtf8("§5: 방 ") + room +
                             QString::fromUtf8(" 삭제 — 게스트 ") + who +
                             QString::fromUtf8(" 방 참여 해제 ") +
                             QString::fromUtf8(ok ? "성공" : "실패"));
                }(this, g.granteeAccountId, *ownVid, id, member));
            }
        }
    }
    if (t) {
        co_await revokeRoomShareRefs(*this, t);
        removeThread(id);
        co_await members_.refreshBotCache();
    }

    if (client) {
        log(QString::fromUtf8("§10b: 미러에서 방 ") + id +
            QString::fromUtf8(" 삭제 — 묘비는 호스트가 발행한다"));
    } else if (core_ && !guestStore_) {
        // The room channel carries this device's own rooms: a member's store is none of
        // its business, and an id of the member's could name one of the owner's rooms.
        detach([](ChatService* svc, QString room) -> QCoro::Task<> {
            try {
                co_await svc->core_->talkRoomDeleted(room);
                svc->log(QString::fromUtf8("§10b: 방 ") + room +
                         QString::fromUtf8(" 삭제를 talk에 알렸다"));
            } catch (const std::exception& e) {
                svc->log(QString::fromUtf8("§10b: 방 ") + room +
                         QString::fromUtf8(" 삭제를 talk에 알리지 못했다 — ") +
                         QString::fromUtf8(e.what()));
            }
        }(this, id));
    }
    serving_.notifyWatchers(id);
    if (wasCurrent) {
        pickCurrentAfterDelete();
        if (client) mirror_.startWatch();
    }
    notifyListeners();
}

}  // namespace vq::app
