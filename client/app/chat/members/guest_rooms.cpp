// Guest rooms: rooms held by another device that this device takes part in, joined by
// invitation (another account) or bound by a device of its own account. Each has a
// binding (saved in "guest_rooms.json") and a shell thread; every 5 s the hosts of the
// rooms that are due are asked for the rooms' summaries, all at once, one pass at a
// time. A host that does not answer is asked again after 10, 20, 40, 80, then every
// 120 s, and shows as down from its second silence; one that answers with an error is
// asked on every tick.
#include <QFileInfo>
#include <QUrl>

#include "chat/chat_service.h"
#include "chat/folders/room_paths.h"
#include "chat/folders/root_prefs.h"
#include "chat/host_periphery.h"
#include "chat/room_api/room_api.h"
#include "chat/wake_up.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace vq::app {

namespace {

constexpr qint64 kGuestPollMs = 5000;
constexpr qint64 kGuestMetaTimeoutMs = 3000;
constexpr qint64 kSelfBoundAttachGapSecs = 60;

}  // namespace

bool ChatService::isSelfBoundGuestRoom(const QString& id) const {
    const GuestRoomBinding* b = _guestBinding(id);
    const qint64 own = ownVid();
    return b && own != 0 && b->hostVid == own;
}

bool ChatService::guestHostDown(const QString& id) const {
    return members::guestHostDownAfter(guestFailures_.value(id, 0));
}

void ChatService::_seedGuestShells() {
    for (const GuestRoomBinding& b : guestRooms_) {
        if (const ThreadPtr t = findThread(b.roomId)) {
            t->guestHostVid = b.hostVid;
            t->guestHostName = b.hostName;
            continue;
        }
        auto shell = std::make_shared<ChatThread>(
            b.roomId, b.title.isEmpty() ? QString::fromUtf8("게스트 방") : b.title, 0,
            QList<ChatMessage>());
        shell->isRoom = true;
        shell->guestHostVid = b.hostVid;
        shell->guestHostName = b.hostName;
        shell->markRead();
        store_.add(shell);
    }
}

QCoro::Task<> ChatService::addGuestBinding(GuestRoomBinding binding) {
    if (binding.roomId.isEmpty() || binding.hostVid == 0 || !isValidThreadId(binding.roomId))
        co_return;
    bool replaced = false;
    for (GuestRoomBinding& b : guestRooms_) {
        if (b.roomId != binding.roomId) continue;
        b = binding;
        replaced = true;
    }
    if (!replaced) guestRooms_.append(binding);
    co_await _saveGuestRooms();
    _seedGuestShells();
    notifyListeners();
}

QCoro::Task<> ChatService::_restoreJoinedRoomsFromServer() {
    if (!core_) co_return;
    const std::optional<qint64> account = guestStore_ ? boundAccount_ : core_->accountId();
    if (!account || *account == 0) co_return;
    const int epoch = mirror_.epoch();
    const auto rooms = co_await core_->fetchJoinedRooms(*account);
    if (!rooms || epoch != mirror_.epoch()) co_return;
    int added = 0;
    for (const JoinedRoomRef& r : *rooms) {
        // The id names a file and a folder here: one that could not is no room of ours.
        if (!isValidThreadId(r.roomId) || r.hostVid == 0) continue;
        if (const ThreadPtr t = findThread(r.roomId); t && !t->guestHostVid) continue;
        if (_guestBinding(r.roomId)) continue;
        GuestRoomBinding b;
        b.roomId = r.roomId;
        b.hostVid = r.hostVid;
        b.hostAccount = r.ownerAccount;
        guestRooms_.append(b);
        ++added;
    }
    if (added == 0) co_return;
    co_await _saveGuestRooms();
    log(QStringLiteral("§5 guest room list restored from server: +") + QString::number(added) +
        QStringLiteral(" room(s)"));
    _seedGuestShells();
    _ensureGuestPoll();
    notifyListeners();
    detach(_refreshGuestRooms());
}

void ChatService::_ensureGuestPoll() {
    if (guestRooms_.isEmpty()) {
        guestPollTimer_.reset();
        return;
    }
    if (guestPollTimer_ || ended_) return;
    guestPollTimer_ = time_.every(kGuestPollMs, this, [this] { detach(_refreshGuestRooms()); });
}

QCoro::Task<> ChatService::retryGuestRoomNow(QString id) {
    guestNextTry_.remove(id);
    guestFailures_.remove(id);
    co_await _refreshGuestRooms();
}

QCoro::Task<ChatService::GuestMeta> ChatService::_fetchGuestMeta(GuestRoomBinding binding) {
    if (guestMetaFetcher_) co_return co_await guestMetaFetcher_(binding);
    const room_api::HostRequest meta = room_api::RoomMeta{binding.roomId, _selfEmail()}.toRequest();
    const QString path = meta.target();
    GuestMeta out;
    try {
        auto call = remoteCall(QStringLiteral("GET"), path, std::nullopt,
                               ulaForVid(binding.hostVid), kGuestMetaTimeoutMs);
        out.summary = co_await std::move(call);
    } catch (const RemoteHttpException& e) {
        out.status = e.status();
        out.errorBody = e.body();
    } catch (const std::exception& e) {
        // Unreachable, timed out or a bad answer: neither a summary nor an error.
        logFailure(QStringLiteral("guest room: no summary from its host"), e);
    }
    co_return out;
}

QCoro::Task<> ChatService::_refreshGuestRooms() {
    if (guestPolling_ || guestRooms_.isEmpty()) co_return;
    guestPolling_ = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{guestPolling_};

    const qint64 now = _now();
    QList<GuestRoomBinding> due;
    for (const GuestRoomBinding& b : guestRooms_)
        if (guestNextTry_.value(b.roomId, 0) <= now) due.append(b);
    if (due.isEmpty()) co_return;

    // Every due summary at once; the pass goes on when the last one is in.
    auto results = std::make_shared<QList<GuestMeta>>(due.size());
    auto left = std::make_shared<qsizetype>(due.size());
    auto allIn = std::make_shared<WakeUp>();
    for (qsizetype i = 0; i < due.size(); ++i) {
        detach([](ChatService* s, GuestRoomBinding b, qsizetype at,
                  std::shared_ptr<QList<GuestMeta>> out, std::shared_ptr<qsizetype> count,
                  std::shared_ptr<WakeUp> done) -> QCoro::Task<> {
            auto fetchGuestMetaTask = s->_fetchGuestMeta(std::move(b));
            (*out)[at] = co_await std::move(fetchGuestMetaTask);
            if (--*count == 0) done->fire();
        }(this, due[i], i, results, left, allIn));
    }
    co_await *allIn;

    bool changed = false;
    for (qsizetype i = 0; i < due.size(); ++i) {
        const QString id = due[i].roomId;
        if (!_guestBinding(id)) continue;  // deleted meanwhile
        const GuestMeta& meta = (*results)[i];

        if (isSelfBoundGuestRoom(id) && co_await selfBoundRoomGone(id)) {
            log(QStringLiteral("R10 ⑥-b self-bound room ") + id +
                QStringLiteral(" — canon gone, binding dropped"));
            co_await deleteThread(id);
            changed = true;
            continue;
        }

        const ThreadPtr t = findThread(id);
        if (!meta.summary && !meta.status) {
            const int n = guestFailures_.value(id, 0) + 1;
            guestFailures_[id] = n;
            const qint64 pause = members::guestBackoffSecs(n);
            guestNextTry_[id] = now + pause;
            if (members::guestHostDownAfter(n) && t && !t->guestHostDown) {
                t->guestHostDown = true;
                changed = true;
            }
            if (members::guestUnreachableLogged(n))
                log(QStringLiteral("§6bz-122 guest room ") + id +
                    QStringLiteral(" — host unreachable x") + QString::number(n) +
                    QStringLiteral(", next try in ") + QString::number(pause) + u's');
            continue;
        }

        // The host answered.
        guestFailures_.remove(id);
        guestNextTry_.remove(id);
        if (t) {
            if (t->guestHostDown) {
                t->guestHostDown = false;
                changed = true;
            }
            t->guestHostOk = now;
        }
        std::optional<int> status = meta.status;
        if (meta.summary) {
            try {
                changed = co_await _applyGuestSummary(id, *meta.summary) || changed;
            } catch (const std::exception& e) {
                // A summary that does not read: no HTTP error, so nothing more this tick.
                logFailure(QStringLiteral("guest room: the summary of ") + id +
                               QStringLiteral(" does not read"),
                           e);
            }
        }
        if (!status) continue;
        const members::GuestPollAction action =
            members::classifyGuestPollError(*status, meta.errorBody);
        if (action != members::GuestPollAction::markHostGone &&
            action != members::GuestPollAction::removedDrop)
            continue;
        if (t && !t->guestPollFlag) {
            t->guestPollFlag = true;
            changed = true;
        }
        if (action == members::GuestPollAction::removedDrop && t && !t->guestRemoved) {
            t->guestRemoved = true;
            t->guestRemovedAt = now;
            log(QStringLiteral("§6bz-84 guest room ") + id +
                QStringLiteral(" — removed by host; notice pending, room will be dropped"));
            changed = true;
            co_await _persist(t);
        }
        for (GuestRoomBinding& b : guestRooms_) {
            if (b.roomId != id || b.polledFlag) continue;
            b.polledFlag = true;
            log(QStringLiteral("§5: guest room ") + id + QStringLiteral(" — host answers ") +
                QString::number(*status) +
                QStringLiteral("; shell kept, marked not-served (no auto-cleanup)"));
        }
    }
    if (changed) {
        if (guestBotHooks_.refreshRoomBotCache) guestBotHooks_.refreshRoomBotCache();
        notifyListeners();
    }
}

QCoro::Task<bool> ChatService::_applyGuestSummary(QString id, Json summary) {
    bool changed = false;
    const ThreadPtr t = findThread(id);
    for (GuestRoomBinding& b : guestRooms_)
        if (b.roomId == id) b.polledFlag = false;
    if (t && t->guestPollFlag) {
        t->guestPollFlag = false;
        changed = true;
    }
    if (t && t->guestRemoved) {
        t->guestRemoved = false;
        t->guestRemovedAt = 0;
        co_await _persist(t);
        log(QStringLiteral("§6bz-77 guest room ") + id +
            QStringLiteral(" — served again, lock cleared"));
        changed = true;
    }
    detach(pushGuestRoomOutputs(id));
    const members::GuestSummary s = members::GuestSummary::fromJson(summary);
    if (!t) co_return changed;
    if (s.read && *s.read > t->sharedReadCount) {
        t->sharedReadCount = *s.read;
        changed = true;
    }
    t->botVids = s.botVids;
    if (s.hostVid != 0) t->hostVid = s.hostVid;
    if (s.membersN) t->membersN = *s.membersN;
    if (s.dirLang == QStringLiteral("en")) t->dirLang = QStringLiteral("en");
    if (s.lastRole) t->hostLastRole = *s.lastRole;
    t->hostAiDone = s.aiDone;

    const qint64 own = ownVid();
    if (isSelfBoundGuestRoom(id) && own != 0 && !t->hasBot(own) && !s.botVids.contains(own) &&
        guestBotHooks_.attachGuestBot) {
        const qint64 now = _now();
        const auto last = guestLastAttach_.find(id);
        if (last == guestLastAttach_.end() || now - *last >= kSelfBoundAttachGapSecs) {
            guestLastAttach_[id] = now;
            detach([](ChatService* svc, QString room) -> QCoro::Task<> {
                try {
                    co_await svc->guestBotHooks_.attachGuestBot(room);
                    svc->log(QStringLiteral("R10 ⑥-c self-bound room ") + room +
                             QStringLiteral(" — bot attached on retry"));
                } catch (const std::exception& e) {
                    svc->log(QStringLiteral("R10 ⑥-c self-bound room ") + room +
                             QStringLiteral(" — bot attach retry failed: ") +
                             QString::fromUtf8(e.what()));
                }
            }(this, id));
        }
    }

    const QString title = s.title.value_or(t->title);
    const qint64 updatedAt = s.updatedAt.value_or(t->updatedAt);
    const QString preview = s.lastPreview.value_or(t->hostLastPreview);
    if (preview != t->hostLastPreview) {
        t->hostLastPreview = preview;
        changed = true;
    }
    if (currentId_ != id && (title != t->title || updatedAt != t->updatedAt ||
                             (s.msgs >= 0 && s.msgs != t->hostMsgCount))) {
        t->title = title;
        if (s.msgs >= 0) t->hostMsgCount = s.msgs;
        t->updatedAt = updatedAt;
        changed = true;
    }
    for (GuestRoomBinding& b : guestRooms_) {
        if (b.roomId != id || b.title == title) continue;
        b.title = title;
        detach(_saveGuestRooms());
    }
    co_return changed;
}

QCoro::Task<> ChatService::pushGuestRoomOutputs(QString id) {
    const GuestRoomBinding* b = _guestBinding(id);
    if (!b || !outputPusher_ || !guestBotHooks_.defaultGuestBotFolder) co_return;
    const std::optional<QString> folder = guestBotHooks_.defaultGuestBotFolder(id);
    if (!folder || !QFileInfo(*folder).isDir()) co_return;
    const std::optional<QString> share = _guestRoomShareName(id);
    const QString host = ulaForVid(b->hostVid);
    if (!share || host.isEmpty() || guestPushing_.contains(id)) co_return;
    guestPushing_.insert(id);
    try {
        const RoomPushResult r = co_await outputPusher_->pushRoomOutputs(host, *folder, *share);
        if (r.pushed > 0 || r.left > 0)
            log(QStringLiteral("§0d 7f room ") + id + QStringLiteral(" push -> ") + *share +
                QStringLiteral(": ") + r.text());
    } catch (const std::exception& e) {
        log(QStringLiteral("§0d 7f room ") + id + QStringLiteral(" push failed: ") +
            QString::fromUtf8(e.what()));
    }
    guestPushing_.remove(id);
}

std::optional<QString> ChatService::_guestRoomShareName(const QString& id) const {
    const ThreadPtr t = findThread(id);
    if (!t) return std::nullopt;
    if (!t->shareName.isEmpty()) return t->shareName;
    const QString folder = t->folder.value_or(QString()).trimmed();
    if (folder.isEmpty()) return std::nullopt;
    return rooms::roomShareDirName(folder);
}

QCoro::Task<bool> ChatService::selfBoundRoomGone(QString id) {
    if (!isSelfBoundGuestRoom(id) || isClient()) co_return false;
    try {
        if (!QFileInfo(publicHostRoot().current()).isDir()) co_return false;
        co_return !(co_await guestStoreHoldingRoom(id));
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<Json> ChatService::relayGuestRoomCall(QString id, QString method, QString path,
                                                  std::optional<Json> body,
                                                  std::optional<qint64> timeoutMs) {
    auto threadCallTask =
        threadCall(std::move(id), std::move(method), std::move(path), std::move(body), timeoutMs);
    co_return co_await std::move(threadCallTask);
}

}  // namespace vq::app
