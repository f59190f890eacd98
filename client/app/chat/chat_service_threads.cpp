// Threads and rooms on the device that holds them: creation on behalf of a caller (with
// the room tree's parent limit), renaming and deletion.
#include <QFile>
#include <QSet>

#include "chat/chat_service.h"

namespace vq::app {

namespace {

QString norm(const QString& email) {
    return email.trimmed().toLower();
}

}  // namespace

bool ChatService::isUnnamedRoomTitle(const QString& title) {
    const QString t = title.trimmed();
    return t.isEmpty() || t == QString::fromUtf8("새 프로젝트") ||
           t == QString::fromUtf8("새 실톡방");
}

RoomBot ChatService::_selfBot() const {
    RoomBot bot;
    bot.vid = ownVid();
    bot.owner = _selfEmail();
    bot.device = core_ ? core_->hostname() : QString();
    bot.ai = QStringLiteral("mine");
    return bot;
}

std::optional<ChatMessage> ChatService::_roomGuideSeed(bool) const {
    // The first guide message of a room comes with the guide threads.
    return std::nullopt;
}

void ChatService::pickCurrentAfterDelete() {
    const auto sorted = threads();
    currentId_ = sorted.isEmpty() ? std::nullopt : std::optional<QString>(sorted.first()->id);
    _markSeen(_current().get());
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

QCoro::Task<QString> ChatService::createThreadReturningId(QString creatorName, qint64 creatorVid,
                                                          QString dirLang,
                                                          std::optional<QString> parentId,
                                                          bool isRoom,
                                                          std::optional<QString> title) {
    QString lang = dirLang;
    if (lang != u"en" && lang != u"ko")
        lang =
            core_ && core_->language() == AppLang::ko ? QStringLiteral("ko") : QStringLiteral("en");

    std::optional<QString> parent;
    bool titleCounts = false;
    QString roomTitle;
    std::optional<QString> folder;  // room folders are made by the folder service
    if (isRoom) {
        parent = clampParent(parentId);
        if (title && !isUnnamedRoomTitle(*title)) {
            titleCounts = true;
            roomTitle = title->trimmed();
        }
    }

    auto thread = std::make_shared<ChatThread>(
        _newId(),
        isRoom ? (titleCounts ? roomTitle : QString::fromUtf8("새 프로젝트"))
               : QString::fromUtf8("새 대화"),
        _now(), QList<ChatMessage>());
    if (isRoom) {
        thread->isRoom = true;
        thread->parentId = parent;
        thread->folder = folder;
        const QString self = _selfEmail();
        if (!self.isEmpty()) thread->members = {self};
        if (!guestStore_) {
            thread->bots = {_selfBot()};
        } else if (creatorVid != 0 && !self.isEmpty()) {
            thread->bots = {RoomBot{creatorVid, self, creatorName, QStringLiteral("borrow")}};
        }
        thread->onboarded = titleCounts;
        thread->folderPending = !folder.has_value();
        if (auto seed = _roomGuideSeed(titleCounts)) thread->messages.append(*seed);
        thread->hostVid = ownVid();
        thread->dirLang = lang;
        if (guestStore_)
            thread->owner = self;
        else
            thread->hostName = core_ ? core_->hostname() : QString();
        thread->readMark = thread->visibleCount();
    }
    threads_.append(thread);
    co_await _persist(thread);
    notifyListeners();
    // A copy: QCoro moves from an lvalue given to co_return, and the thread keeps its id.
    co_return QString(thread->id);
}

QCoro::Task<> ChatService::renameThread(QString id, QString title) {
    title = title.trimmed();
    if (title.isEmpty()) co_return;
    const bool remote = isClient() || isGuestRoom(id);
    if (remote) {
        Json body;
        body["title"] = title.toStdString();
        try {
            co_await _threadCall(id, QStringLiteral("POST"), QStringLiteral("/rename?id=") + id,
                                 body);
        } catch (const std::exception&) {
            // The host's copy arrives through synchronisation, or not at all.
        }
    }
    ThreadPtr t = findThread(id);
    if (!t || (t->title == title && t->onboarded)) {
        notifyListeners();
        co_return;
    }
    t->title = title;
    t->onboarded = true;
    if (!remote) {
        _bump(*t);
        co_await _persist(t);
    }
    notifyListeners();
}

QCoro::Task<> ChatService::deleteThread(QString id) {
    const bool wasCurrent = currentId_ == id;

    if (const GuestRoomBinding* found = _guestBinding(id)) {
        const GuestRoomBinding binding = *found;
        guestRooms_.removeIf([&](const GuestRoomBinding& b) { return b.roomId == id; });
        co_await _saveGuestRooms();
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
        if (wasCurrent) pickCurrentAfterDelete();
        notifyListeners();
        co_return;
    }

    if (ai_) ai_->dropResident(id, true);
    const bool client = isClient();
    if (client) {
        try {
            co_await _remoteCall(QStringLiteral("POST"), QStringLiteral("/delete?id=") + id);
        } catch (const std::exception&) {
        }
    } else if (isValidThreadId(id)) {
        QFile::remove(_threadsDir() + u'/' + id + QStringLiteral(".json"));
    }

    ThreadPtr t = findThread(id);
    const std::optional<qint64> ownVid = core_ ? core_->vid() : std::nullopt;
    const auto own = core_ ? core_->ownDevice() : std::nullopt;
    if (!client && t && t->isRoom && ownVid && own) {
        const QString self = norm(_selfEmail());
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
    if (t) removeThread(id);

    if (client) {
        log(QString::fromUtf8("§10b: 미러에서 방 ") + id +
            QString::fromUtf8(" 삭제 — 묘비는 호스트가 발행한다"));
    } else if (core_) {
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
    _notifyWatchers(id);
    if (wasCurrent) pickCurrentAfterDelete();
    notifyListeners();
}

}  // namespace vq::app
