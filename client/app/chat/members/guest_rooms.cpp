// Guest rooms: rooms held by another device that this device takes part in, joined by
// invitation (another account) or bound by a device of its own account. Each has a
// binding (saved in "guest_rooms.json") and a shell thread; every 5 s the hosts of the
// rooms that are due are asked for the rooms' summaries, all at once, one pass at a
// time. A host that does not answer is asked again after 10, 20, 40, 80, then every
// 120 s, and shows as down from its second silence; one that answers with an error is
// asked on every tick.
#include "chat/members/guest_rooms.h"

#include <QFileInfo>
#include <QScopeGuard>

#include "chat/folders/room_paths.h"
#include "chat/host_calls.h"
#include "chat/host_periphery.h"
#include "chat/members/guest_plans.h"
#include "chat/room_api/room_api.h"
#include "chat/store_files.h"
#include "chat/wake_up.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace vq::app {

namespace {

constexpr qint64 kGuestPollMs = 5000;
constexpr qint64 kGuestMetaTimeoutMs = 3000;
constexpr qint64 kSelfBoundAttachGapSecs = 60;

QByteArray dumpBytes(const Json& j) {
    return QByteArray::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The share of the room's host that the room's outputs go to.
std::optional<QString> shareNameOf(const RoomStore& store, const QString& id) {
    const ThreadPtr t = store.find(id);
    if (!t) return std::nullopt;
    if (!t->shareName.isEmpty()) return t->shareName;
    const QString folder = t->folder.value_or(QString()).trimmed();
    if (folder.isEmpty()) return std::nullopt;
    return rooms::roomShareDirName(folder);
}

}  // namespace

GuestRooms::GuestRooms(RoomStore& store, AppTime& time, QObject* context, GuestHooks hooks)
    : store_(store), time_(time), context_(context), hooks_(std::move(hooks)) {}

GuestRooms::~GuestRooms() = default;

// ---- the bindings

const GuestRoomBinding* GuestRooms::binding(const QString& id) const {
    for (const auto& b : bindings_)
        if (b.roomId == id) return &b;
    return nullptr;
}

bool GuestRooms::selfBound(const QString& id) const {
    const GuestRoomBinding* b = binding(id);
    const qint64 own = hooks_.ownVid();
    return b && own != 0 && b->hostVid == own;
}

void GuestRooms::load() {
    if (auto j = readStoreJson(hooks_.file()); j && j->is_array())
        bindings_ = members::readGuestRoomList(*j);
}

QCoro::Task<> GuestRooms::save() {
    Json list = Json::array();
    for (const auto& b : bindings_) list.push_back(b.toJson());
    auto writing = hooks_.write(hooks_.file(), dumpBytes(list));
    co_await std::move(writing);
}

bool GuestRooms::edit(const QString& id, const std::function<void(GuestRoomBinding&)>& change) {
    bool found = false;
    for (GuestRoomBinding& b : bindings_) {
        if (b.roomId != id) continue;
        change(b);
        found = true;
    }
    return found;
}

bool GuestRooms::remove(const QString& id) {
    return bindings_.removeIf([&](const GuestRoomBinding& b) { return b.roomId == id; }) > 0;
}

void GuestRooms::seedShells() {
    for (const GuestRoomBinding& b : bindings_) {
        if (const ThreadPtr t = store_.find(b.roomId)) {
            store_.amend(*t, [&](ChatThread& r) {
                r.guestHostVid = b.hostVid;
                r.guestHostName = b.hostName;
            });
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

QCoro::Task<> GuestRooms::add(GuestRoomBinding binding) {
    if (binding.roomId.isEmpty() || binding.hostVid == 0 || !isValidThreadId(binding.roomId))
        co_return;
    if (!edit(binding.roomId, [&](GuestRoomBinding& b) { b = binding; })) bindings_.append(binding);
    co_await save();
    seedShells();
    hooks_.changed();
}

QCoro::Task<> GuestRooms::restoreFromServer() {
    const std::optional<qint64> account = hooks_.joinedAccount();
    if (!account || *account == 0) co_return;
    const int epoch = hooks_.epoch();
    const auto rooms = co_await hooks_.joinedRooms(*account);
    if (!rooms || epoch != hooks_.epoch()) co_return;
    int added = 0;
    for (const JoinedRoomRef& r : *rooms) {
        // The id names a file and a folder here: one that could not is no room of ours.
        if (!isValidThreadId(r.roomId) || r.hostVid == 0) continue;
        if (const ThreadPtr t = store_.find(r.roomId); t && !t->guestHostVid) continue;
        if (binding(r.roomId)) continue;
        GuestRoomBinding b;
        b.roomId = r.roomId;
        b.hostVid = r.hostVid;
        b.hostAccount = r.ownerAccount;
        bindings_.append(b);
        ++added;
    }
    if (added == 0) co_return;
    co_await save();
    hooks_.log(QStringLiteral("§5 guest room list restored from server: +") +
               QString::number(added) + QStringLiteral(" room(s)"));
    seedShells();
    ensurePoll();
    hooks_.changed();
    hooks_.detach(refresh());
}

// ---- the poll

void GuestRooms::ensurePoll() {
    if (bindings_.isEmpty()) {
        pollTimer_.reset();
        return;
    }
    if (pollTimer_ || ended_) return;
    pollTimer_ = time_.every(kGuestPollMs, context_, [this] { hooks_.detach(refresh()); });
}

QCoro::Task<> GuestRooms::retryNow(QString id) {
    nextTry_.remove(id);
    failures_.remove(id);
    co_await refresh();
}

void GuestRooms::forget(const QString& id) {
    failures_.remove(id);
    nextTry_.remove(id);
    ensurePoll();
}

bool GuestRooms::hostDown(const QString& id) const {
    return members::guestHostDownAfter(failures_.value(id, 0));
}

void GuestRooms::clear() {
    bindings_.clear();
    pollTimer_.reset();
    failures_.clear();
    nextTry_.clear();
    lastAttach_.clear();
}

void GuestRooms::end() {
    ended_ = true;
    pollTimer_.reset();
}

QCoro::Task<GuestMeta> GuestRooms::fetchMeta(GuestRoomBinding binding) {
    if (fetcher_) co_return co_await fetcher_(binding);
    const room_api::HostRequest meta =
        room_api::RoomMeta{binding.roomId, hooks_.selfEmail()}.toRequest();
    const QString path = meta.target();
    GuestMeta out;
    try {
        auto call = hooks_.call(QStringLiteral("GET"), path, std::nullopt,
                                ulaForVid(binding.hostVid), kGuestMetaTimeoutMs);
        out.summary = co_await std::move(call);
    } catch (const RemoteHttpException& e) {
        out.status = e.status();
        out.errorBody = e.body();
    } catch (const std::exception& e) {
        // Unreachable, timed out or a bad answer: neither a summary nor an error.
        hooks_.logFailure(QStringLiteral("guest room: no summary from its host: ") +
                          QString::fromUtf8(e.what()));
    }
    co_return out;
}

// Every due summary at once; the list is complete when the last one is in.
QCoro::Task<QList<GuestMeta>> GuestRooms::fetchAll(QList<GuestRoomBinding> due) {
    auto results = std::make_shared<QList<GuestMeta>>(due.size());
    auto left = std::make_shared<qsizetype>(due.size());
    auto allIn = std::make_shared<WakeUp>();
    for (qsizetype i = 0; i < due.size(); ++i) {
        hooks_.detach([](GuestRooms* g, GuestRoomBinding b, qsizetype at,
                         std::shared_ptr<QList<GuestMeta>> out, std::shared_ptr<qsizetype> count,
                         std::shared_ptr<WakeUp> done) -> QCoro::Task<> {
            auto fetching = g->fetchMeta(std::move(b));
            (*out)[at] = co_await std::move(fetching);
            if (--*count == 0) done->fire();
        }(this, due[i], i, results, left, allIn));
    }
    co_await *allIn;
    co_return *results;
}

QCoro::Task<> GuestRooms::refresh() {
    if (polling_ || bindings_.isEmpty()) co_return;
    polling_ = true;
    const auto passEnded = qScopeGuard([this] { polling_ = false; });

    const qint64 now = time_.nowSecs();
    QList<GuestRoomBinding> due;
    for (const GuestRoomBinding& b : bindings_)
        if (nextTry_.value(b.roomId, 0) <= now) due.append(b);
    if (due.isEmpty()) co_return;
    const QList<GuestMeta> results = co_await fetchAll(due);

    bool changed = false;
    for (qsizetype i = 0; i < due.size(); ++i) {
        const QString id = due[i].roomId;
        if (!binding(id)) continue;  // deleted meanwhile
        const GuestMeta& meta = results[i];

        if (selfBound(id) && co_await selfBoundGone(id)) {
            hooks_.log(QStringLiteral("R10 ⑥-b self-bound room ") + id +
                       QStringLiteral(" — canon gone, binding dropped"));
            co_await hooks_.deleteRoom(id);
            changed = true;
            continue;
        }

        const ThreadPtr t = store_.find(id);
        if (!meta.summary && !meta.status) {
            const int n = failures_.value(id, 0) + 1;
            failures_[id] = n;
            const qint64 pause = members::guestBackoffSecs(n);
            nextTry_[id] = now + pause;
            if (members::guestHostDownAfter(n) && t && !t->guestHostDown) {
                store_.amend(*t, [](ChatThread& r) { r.guestHostDown = true; });
                changed = true;
            }
            if (members::guestUnreachableLogged(n))
                hooks_.log(QStringLiteral("§6bz-122 guest room ") + id +
                           QStringLiteral(" — host unreachable x") + QString::number(n) +
                           QStringLiteral(", next try in ") + QString::number(pause) + u's');
            continue;
        }

        // The host answered.
        failures_.remove(id);
        nextTry_.remove(id);
        if (t) {
            if (t->guestHostDown) changed = true;
            store_.amend(*t, [now](ChatThread& r) {
                r.guestHostDown = false;
                r.guestHostOk = now;
            });
        }
        std::optional<int> status = meta.status;
        if (meta.summary) {
            try {
                changed = co_await applySummary(id, *meta.summary) || changed;
            } catch (const std::exception& e) {
                // A summary that does not read: no HTTP error, so nothing more this tick.
                hooks_.logFailure(QStringLiteral("guest room: the summary of ") + id +
                                  QStringLiteral(" does not read: ") + QString::fromUtf8(e.what()));
            }
        }
        if (!status) continue;
        const members::GuestPollAction action =
            members::classifyGuestPollError(*status, meta.errorBody);
        if (action != members::GuestPollAction::markHostGone &&
            action != members::GuestPollAction::removedDrop)
            continue;
        if (t && !t->guestPollFlag) {
            store_.amend(*t, [](ChatThread& r) { r.guestPollFlag = true; });
            changed = true;
        }
        if (action == members::GuestPollAction::removedDrop && t && !t->guestRemoved) {
            store_.amend(*t, [now](ChatThread& r) {
                r.guestRemoved = true;
                r.guestRemovedAt = now;
            });
            hooks_.log(QStringLiteral("§6bz-84 guest room ") + id +
                       QStringLiteral(" — removed by host; notice pending, room will be dropped"));
            changed = true;
            co_await store_.write(t);
        }
        for (GuestRoomBinding& b : bindings_) {
            if (b.roomId != id || b.polledFlag) continue;
            b.polledFlag = true;
            hooks_.log(QStringLiteral("§5: guest room ") + id + QStringLiteral(" — host answers ") +
                       QString::number(*status) +
                       QStringLiteral("; shell kept, marked not-served (no auto-cleanup)"));
        }
    }
    if (changed) {
        if (botHooks_.refreshRoomBotCache) botHooks_.refreshRoomBotCache();
        hooks_.changed();
    }
}

QCoro::Task<bool> GuestRooms::applySummary(QString id, Json summary) {
    bool changed = false;
    const ThreadPtr t = store_.find(id);
    for (GuestRoomBinding& b : bindings_)
        if (b.roomId == id) b.polledFlag = false;
    if (t && t->guestPollFlag) {
        store_.amend(*t, [](ChatThread& r) { r.guestPollFlag = false; });
        changed = true;
    }
    if (t && t->guestRemoved) {
        auto writing = store_.write(t, [](ChatThread& r) {
            r.guestRemoved = false;
            r.guestRemovedAt = 0;
        });
        co_await std::move(writing);
        hooks_.log(QStringLiteral("§6bz-77 guest room ") + id +
                   QStringLiteral(" — served again, lock cleared"));
        changed = true;
    }
    hooks_.detach(pushOutputs(id));
    if (hooks_.served) hooks_.served(id);
    const members::GuestSummary s = members::GuestSummary::fromJson(summary);
    if (!t) co_return changed;
    if (s.read && *s.read > t->sharedReadCount) changed = true;
    // The host's figures: no news of this device's own.
    store_.amend(*t, [&s](ChatThread& r) {
        if (s.read && *s.read > r.sharedReadCount) r.sharedReadCount = *s.read;
        r.botVids = s.botVids;
        if (s.hostVid != 0) r.hostVid = s.hostVid;
        if (s.membersN) r.membersN = *s.membersN;
        if (s.dirLang == QStringLiteral("en")) r.dirLang = QStringLiteral("en");
        if (s.lastRole) r.hostLastRole = *s.lastRole;
        r.hostAiDone = s.aiDone;
    });

    const qint64 own = hooks_.ownVid();
    if (selfBound(id) && own != 0 && !t->hasBot(own) && !s.botVids.contains(own))
        attachOwnBotSoon(id);

    const QString title = s.title.value_or(t->title);
    const qint64 updatedAt = s.updatedAt.value_or(t->updatedAt);
    const QString preview = s.lastPreview.value_or(t->hostLastPreview);
    if (preview != t->hostLastPreview) {
        store_.amend(*t, [&preview](ChatThread& r) { r.hostLastPreview = preview; });
        changed = true;
    }
    if (hooks_.currentId() != id && (title != t->title || updatedAt != t->updatedAt ||
                                     (s.msgs >= 0 && s.msgs != t->hostMsgCount))) {
        store_.amend(*t, [&](ChatThread& r) {
            r.title = title;
            if (s.msgs >= 0) r.hostMsgCount = s.msgs;
            r.updatedAt = updatedAt;
        });
        changed = true;
    }
    for (GuestRoomBinding& b : bindings_) {
        if (b.roomId != id || b.title == title) continue;
        b.title = title;
        hooks_.detach(save());
    }
    co_return changed;
}

// This device's bot in a room bound to it, attached again at most once a minute.
void GuestRooms::attachOwnBotSoon(const QString& id) {
    if (!botHooks_.attachGuestBot) return;
    const qint64 now = time_.nowSecs();
    const auto last = lastAttach_.find(id);
    if (last != lastAttach_.end() && now - *last < kSelfBoundAttachGapSecs) return;
    lastAttach_[id] = now;
    hooks_.detach([](GuestRooms* g, QString room) -> QCoro::Task<> {
        try {
            co_await g->botHooks_.attachGuestBot(room);
            g->hooks_.log(QStringLiteral("R10 ⑥-c self-bound room ") + room +
                          QStringLiteral(" — bot attached on retry"));
        } catch (const std::exception& e) {
            g->hooks_.log(QStringLiteral("R10 ⑥-c self-bound room ") + room +
                          QStringLiteral(" — bot attach retry failed: ") +
                          QString::fromUtf8(e.what()));
        }
    }(this, id));
}

// ---- outputs and relayed calls

QCoro::Task<> GuestRooms::pushOutputs(QString id) {
    const GuestRoomBinding* b = binding(id);
    if (!b || !pusher_ || !botHooks_.defaultGuestBotFolder) co_return;
    const std::optional<QString> folder = botHooks_.defaultGuestBotFolder(id);
    if (!folder || !QFileInfo(*folder).isDir()) co_return;
    const std::optional<QString> share = shareNameOf(store_, id);
    const QString host = ulaForVid(b->hostVid);
    if (!share || host.isEmpty() || pushing_.contains(id)) co_return;
    pushing_.insert(id);
    try {
        const RoomPushResult r = co_await pusher_->pushRoomOutputs(host, *folder, *share);
        if (r.pushed > 0 || r.left > 0)
            hooks_.log(QStringLiteral("§0d 7f room ") + id + QStringLiteral(" push -> ") + *share +
                       QStringLiteral(": ") + r.text());
    } catch (const std::exception& e) {
        hooks_.log(QStringLiteral("§0d 7f room ") + id + QStringLiteral(" push failed: ") +
                   QString::fromUtf8(e.what()));
    }
    pushing_.remove(id);
}

QCoro::Task<bool> GuestRooms::selfBoundGone(QString id) {
    if (!selfBound(id) || hooks_.isClient()) co_return false;
    try {
        if (!QFileInfo(hooks_.publicHostRoot()).isDir()) co_return false;
        // The room lives in the store of the account the binding names (when it names
        // one): another member's copy under the same id keeps nothing alive.
        std::optional<qint64> account;
        if (const GuestRoomBinding* b = binding(id); b && b->hostAccount != 0)
            account = b->hostAccount;
        co_return !(co_await hooks_.guestStoreKeeps(id, account));
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<Json> GuestRooms::relay(QString id, QString method, QString path,
                                    std::optional<Json> body, std::optional<qint64> timeoutMs) {
    auto calling = hooks_.threadCall(std::move(id), std::move(method), std::move(path),
                                     std::move(body), timeoutMs);
    co_return co_await std::move(calling);
}

}  // namespace vq::app
