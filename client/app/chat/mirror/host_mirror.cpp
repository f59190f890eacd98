// Following the account's host on a client device.
//
//   start ──▶ every 2 s: pollOnce ── GET /threads ──▶ merge ──▶ flushOutbox
//         └─▶ startWatch ──▶ watchLoop: GET /watch?id=…&since=seq (35 s)
//                              ├─ answer ──▶ takeCopy ──▶ again
//                              ├─ failure ──▶ 1.5 s pause ──▶ again
//                              └─ a guest room its host refuses (removed, not served)
//                                 ──▶ rest until the rooms' poll finds it served ──▶ again
//   selecting a thread ──▶ GET /thread ──▶ takeCopy (the replica when no answer
//                          came) and a new long poll; the old one ends at its next
//                          check (watch generation), its answer is dropped.
//
// The long poll brings the whole thread again each time it ends, changed or not: a copy
// of the same bytes as the last one applied, with nothing changed here since, replaces
// nothing and writes nothing; any other is read by a worker (a long thread's text takes
// a while) before the store's record is replaced on the event loop.
//
// Messages written while the host cannot be reached wait in the outbox and go out, in
// order, after the next list the host answered. A message a host answered and did not
// take stays where it was written, marked not sent: kept (chat_unsent.json) and put back
// into every copy of its thread from the host until the user sends it again or takes it
// back.
#include "chat/mirror/host_mirror.h"

#include <QCryptographicHash>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "chat/host_calls.h"
#include "chat/members/guest_plans.h"
#include "chat/mirror_list.h"
#include "chat/room_api/room_api.h"
#include "chat/wake_up.h"
#include "chat/wire_marker.h"
#include "util/app_time.h"

#include <algorithm>
#include <utility>

namespace vq::app {

namespace {

constexpr qint64 kPollMs = 2'000;
constexpr qint64 kListFetchMs = 10'000;
constexpr qint64 kWatchMs = 35'000;
constexpr qint64 kWatchPauseMs = 1'500;
// A guest room's host that refuses the room is asked by the rooms' poll, every 5 s while
// it answers; the watch waits for that poll to find the room served, and looks again by
// itself only this seldom, in case no poll runs.
constexpr qint64 kRefusedRestMs = 120'000;

// Whether the host answered at all, for the outbox: a status, or a 200 whose body did
// not read. A refused, reset or timed-out call (or no address) is no answer.
bool hostAnswered(const HostCallError& e) {
    return e.kind() == HostCallError::Kind::http || e.kind() == HostCallError::Kind::decode;
}

// A message as its sender numbered it: the id is the sender's own, so another member's
// message under the same id is not the one an entry of the outbox waits for.
QString sentKey(const QString& cid, const std::optional<QString>& sender) {
    return sender.value_or(QString()).trimmed().toLower() + u'\n' + cid;
}

// A kept entry as the thread shows it.
ChatMessage unsentMessage(const OutboxEntry& e) {
    ChatMessage m = writtenMessage(e);
    m.notSent = e.refused.value_or(PostRefusal{});
    return m;
}

// Marks the message of `e` in `t` not sent, or adds it there when it is not.
void markUnsent(ChatThread& t, const OutboxEntry& e) {
    for (auto it = t.messages.rbegin(); it != t.messages.rend(); ++it) {
        if (it->role == ChatRole::user && it->clientMsgId == e.cid) {
            it->pending = false;
            it->notSent = e.refused.value_or(PostRefusal{});
            return;
        }
    }
    t.messages.append(unsentMessage(e));
}

}  // namespace

ChatMessage writtenMessage(const OutboxEntry& e) {
    const DecodedWire d = decodeWire(e.text);
    ChatMessage m(ChatRole::user, d.text, e.ts);
    m.quotes = d.quotes;
    m.attachments = e.atts;
    m.clientMsgId = e.cid;
    m.sender = e.sender;
    return m;
}

HostMirror::HostMirror(RoomStore& store, BusyLedger& turns, AppTime& time, QObject* context,
                       MirrorHooks hooks)
    : store_(store),
      turns_(turns),
      time_(time),
      context_(context),
      hooks_(std::move(hooks)),
      replicas_(store, time, hooks_) {}

HostMirror::~HostMirror() = default;

void HostMirror::start() {
    if (ended_) return;
    if (!pollTimer_)
        pollTimer_ = time_.every(kPollMs, context_, [this] { hooks_.detach(pollOnce()); });
    startWatch();
}

void HostMirror::stop() {
    pollTimer_.reset();
    nextWatchGeneration();
}

void HostMirror::end() {
    ended_ = true;
    stop();
    reportTimer_.reset();
}

void HostMirror::clear() {
    stop();
    ++epoch_;  // answers still on their way belong to the store being left
    outbox_.clear();
    unsent_.clear();
    reported_.clear();
    pendingReports_.clear();
    reportTimer_.reset();
    replicas_.clear();
    engineId_.reset();
    applied_.clear();
    standing_.clear();
}

int HostMirror::nextWatchGeneration() {
    // A loop resting after a failure learns at once that it was superseded.
    const auto resting = std::exchange(watchPauses_, {});
    for (const auto& w : resting) w->fire();
    return ++watchGeneration_;
}

bool HostMirror::mergeList(const Json& answer, int epoch, bool fetch) {
    if (epoch != epoch_) return false;
    const int before = int(store_.all().size());
    const ListMergeResult r = mergeThreadList(
        store_, answer, fetch ? ListMerge::fetch : ListMerge::poll, hooks_.currentId());
    if (r.engine) engineLabel_ = *r.engine;
    if (r.engineId) engineId_ = *r.engineId;
    if (!fetch && (r.changed || int(store_.all().size()) != before)) hooks_.changed();
    return true;
}

QCoro::Task<> HostMirror::pollOnce() {
    if (!hooks_.isClient() || polling_) co_return;
    polling_ = true;
    const int epoch = epoch_;
    bool listed = false;
    try {
        auto call = hooks_.call(QStringLiteral("GET"), hooks_.threadsPath(), std::nullopt,
                                std::nullopt, std::nullopt);
        const Json answer = co_await std::move(call);
        listed = mergeList(answer, epoch, false);
    } catch (const HostCallError& e) {
        // The host did not answer, or not well: the threads stay as they are and the
        // reachability says whether the outbox may go.
        hooks_.logFailure(QStringLiteral("mirror: the host's thread list did not come: ") +
                          QString::fromUtf8(e.what()));
    } catch (const json::FieldError& e) {
        hooks_.log(QStringLiteral("mirror: the host's thread list does not read: ") +
                   QString::fromUtf8(e.what()));
    }
    polling_ = false;
    if (listed) hooks_.detach(flushOutbox());
}

QCoro::Task<> HostMirror::fetchList() {
    const int epoch = epoch_;
    bool merged = false;
    try {
        auto call = hooks_.call(QStringLiteral("GET"), hooks_.threadsPath(), std::nullopt,
                                std::nullopt, kListFetchMs);
        const Json answer = co_await std::move(call);
        merged = mergeList(answer, epoch, true);
    } catch (const std::exception& e) {
        // The list comes again with the next poll; the rooms this device's bot serves in
        // stay as they were known.
        hooks_.logFailure(QStringLiteral("mirror: the host's thread list did not come: ") +
                          QString::fromUtf8(e.what()));
    }
    // Which rooms this device's bot serves in follows the host's list.
    if (merged) co_await hooks_.refreshRoomBots();
}

void HostMirror::startWatch() {
    const int generation = nextWatchGeneration();
    const std::optional<QString> current = hooks_.currentId();
    if (ended_ || !current) return;
    const QString id = *current;
    if (!hooks_.isClient() && !hooks_.guestBinding(id)) return;
    hooks_.detach(watchLoop(id, generation));
}

bool HostMirror::refusedGuestRoom(const QString& id) const {
    if (!hooks_.guestBinding(id)) return false;
    const ThreadPtr local = store_.find(id);
    return local && local->guestPollFlag;
}

void HostMirror::roomServed(const QString& id) {
    if (restingWatch_ && restingRoom_ == id) restingWatch_->fire();
}

QCoro::Task<> HostMirror::watchLoop(QString id, int generation) {
    for (;;) {
        if (ended_ || (!hooks_.isClient() && !hooks_.guestBinding(id))) co_return;
        if (watchGeneration_ != generation || hooks_.currentId() != id) co_return;
        // A host that removed this member, or serves the room no more, is not asked
        // again and again: what was seen of the room stays on screen meanwhile.
        bool refused = refusedGuestRoom(id);
        std::optional<QByteArray> answer;
        if (!refused) {
            const ThreadPtr local = store_.find(id);
            const qint64 since = local ? local->seq : 0;
            try {
                const room_api::HostRequest watch = room_api::WatchThread{id, since}.toRequest();
                auto call = hooks_.callBytes(watch.methodText(), watch.target(), hooks_.dialOf(id),
                                             kWatchMs);
                answer = co_await std::move(call);
            } catch (const RemoteHttpException& e) {
                const members::GuestPollAction action =
                    members::classifyGuestPollError(e.status(), e.body());
                refused =
                    hooks_.guestBinding(id) && (action == members::GuestPollAction::markHostGone ||
                                                action == members::GuestPollAction::removedDrop);
                hooks_.logFailure(QStringLiteral("mirror: the watch on ") + id +
                                  QStringLiteral(" failed: ") + QString::fromUtf8(e.what()));
            } catch (const std::exception& e) {
                // The loop asks again; the thread stays as it was.
                hooks_.logFailure(QStringLiteral("mirror: the watch on ") + id +
                                  QStringLiteral(" failed: ") + QString::fromUtf8(e.what()));
            }
        }
        if (watchGeneration_ != generation || hooks_.currentId() != id) co_return;
        if (answer) {
            try {
                auto taking = takeCopy(id, std::move(*answer), [this, id, generation] {
                    return watchGeneration_ == generation && hooks_.currentId() == id;
                });
                co_await std::move(taking);
                continue;
            } catch (const json::FieldError& e) {
                hooks_.log(QStringLiteral("mirror: the host's copy of ") + id +
                           QStringLiteral(" does not read: ") + QString::fromUtf8(e.what()));
            } catch (const HostCallError& e) {
                hooks_.logFailure(QStringLiteral("mirror: the watch on ") + id +
                                  QStringLiteral(" failed: ") + QString::fromUtf8(e.what()));
            }
        }
        auto pause = std::make_shared<WakeUp>();
        watchPauses_.append(pause);
        if (refused) {
            restingRoom_ = id;
            restingWatch_ = pause;
        }
        co_await waitFor(pause, time_, refused ? kRefusedRestMs : kWatchPauseMs, context_);
        if (restingWatch_ == pause) {
            restingWatch_.reset();
            restingRoom_.clear();
        }
        watchPauses_.removeAll(pause);
    }
}

QCoro::Task<> HostMirror::fetchThread(QString id) {
    const int epoch = epoch_;
    bool replicaStands = false;
    try {
        const room_api::HostRequest request = room_api::GetThread{id}.toRequest();
        auto call = hooks_.callBytes(request.methodText(), request.target(), hooks_.dialOf(id),
                                     std::nullopt);
        QByteArray answer = co_await std::move(call);
        if (epoch != epoch_) co_return;
        auto taking = takeCopy(id, std::move(answer), [this, epoch] { return epoch == epoch_; });
        co_await std::move(taking);
        co_return;
    } catch (const HostCallError& e) {
        // Only the account's own host that said no (a 404 for a thread it deleted) is not
        // overruled by the old copy; no answer, or a body that does not read, lets the
        // replica stand in. A guest room keeps what its member saw of it whatever its host
        // says: one that removed the member, or no longer serves the room, leaves the past
        // on this device.
        replicaStands = e.kind() != HostCallError::Kind::http || hooks_.guestBinding(id) != nullptr;
    } catch (const json::FieldError& e) {
        hooks_.log(QStringLiteral("mirror: the host's copy of ") + id +
                   QStringLiteral(" does not read: ") + QString::fromUtf8(e.what()));
        replicaStands = true;
    }
    if (replicaStands && epoch == epoch_ && co_await replicas_.seed(id)) {
        showUnsent();
        co_return;
    }
    hooks_.changed();
}

HostMirror::ReadCopy HostMirror::readOffLoop(const QByteArray& bytes, const QByteArray& known) {
    ReadCopy copy;
    copy.digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    if (!known.isEmpty() && copy.digest == known) {
        copy.same = true;
        return copy;
    }
    try {
        auto json = std::make_shared<const Json>(readHostAnswer(bytes));
        copy.thread = std::make_shared<ChatThread>(ChatThread::fromJson(*json));
        copy.json = std::move(json);
    } catch (...) {
        copy.error = std::current_exception();
    }
    return copy;
}

QString HostMirror::mergedInto(const QString& id) const {
    QString key;
    for (const OutboxEntry& e : outbox_)
        if (e.threadId == id) key += QStringLiteral("o ") + e.cid + u'\n';
    for (const OutboxEntry& e : unsent_)
        if (e.threadId == id)
            key += QStringLiteral("u ") + e.cid + (e.refused ? QStringLiteral(" !") : QString()) +
                   u'\n';
    if (const GuestRoomBinding* b = hooks_.guestBinding(id))
        key += QStringLiteral("g ") + QString::number(b->hostVid) + u' ' + b->hostName + u' ' +
               b->title;
    return key;
}

bool HostMirror::standsAsApplied(const QString& id) const {
    const auto it = applied_.constFind(id);
    if (it == applied_.cend() || replicas_.isIsolated(id)) return false;
    const ThreadPtr local = store_.find(id);
    return local && local == it->record.lock() && local->seq == it->seq &&
           local->messages.size() == it->messages && it->merged == mergedInto(id);
}

QCoro::Task<HostMirror::ReadCopy> HostMirror::readCopy(QString id, QByteArray bytes) {
    for (;;) {
        const QByteArray known = standsAsApplied(id) ? applied_.value(id).digest : QByteArray();
        QFuture<ReadCopy> reading = QtConcurrent::run(&HostMirror::readOffLoop, bytes, known);
        ReadCopy copy = co_await reading;
        if (copy.error) std::rethrow_exception(copy.error);
        // The thread here changed while the worker compared: the copy is read whole.
        if (copy.same && !(standsAsApplied(id) && applied_.value(id).digest == copy.digest))
            continue;
        co_return copy;
    }
}

QCoro::Task<bool> HostMirror::takeCopy(QString id, QByteArray bytes, std::function<bool()> wanted) {
    // Copies are read side by side: the one that came last stands, whichever is read first.
    const quint64 ticket = ++copies_;
    auto reading = readCopy(id, std::move(bytes));
    ReadCopy copy = co_await std::move(reading);
    if (copy.same || (wanted && !wanted())) co_return false;
    const QString arrivedId = copy.thread->id;
    if (standing_.value(id) > ticket || standing_.value(arrivedId) > ticket) co_return false;
    standing_.insert(arrivedId, ticket);
    applyParsed(std::move(copy.json), std::move(copy.thread));
    if (const ThreadPtr local = store_.find(arrivedId)) {
        applied_.insert(arrivedId, AppliedCopy{copy.digest, local, local->seq,
                                               local->messages.size(), mergedInto(arrivedId)});
    }
    co_return true;
}

void HostMirror::applyThread(const Json& json) {
    auto remote = std::make_shared<ChatThread>(ChatThread::fromJson(json));
    applied_.remove(remote->id);
    standing_.insert(remote->id, ++copies_);
    applyParsed(std::make_shared<const Json>(json), std::move(remote));
}

void HostMirror::applyParsed(std::shared_ptr<const Json> copy, std::shared_ptr<ChatThread> remote) {
    const Json& json = *copy;
    ChatThread& r = *remote;
    takeLiveMarks(r.id, json);

    // What is still in the outbox shows, marked pending, until the host's copy holds it.
    QSet<QString> delivered;
    for (const auto& m : r.messages)
        if (m.clientMsgId) delivered.insert(sentKey(*m.clientMsgId, m.sender));
    for (const OutboxEntry& e : outbox_) {
        if (e.threadId != r.id || delivered.contains(sentKey(e.cid, e.sender))) continue;
        const DecodedWire d = decodeWire(e.text);
        ChatMessage m(ChatRole::user, d.text, e.ts);
        m.quotes = d.quotes;
        m.clientMsgId = e.cid;
        m.pending = true;
        r.messages.append(m);
    }
    // What the host did not take shows, marked not sent, after it; one the host's copy
    // holds after all is kept no longer.
    bool taken = false;
    for (qsizetype i = 0; i < unsent_.size();) {
        const OutboxEntry& e = unsent_[i];
        if (e.threadId == r.id && delivered.contains(sentKey(e.cid, e.sender))) {
            unsent_.removeAt(i);
            taken = true;
            continue;
        }
        if (e.threadId == r.id) r.messages.append(unsentMessage(e));
        ++i;
    }
    if (taken) hooks_.detach(saveUnsent());

    if (const ThreadPtr local = store_.find(r.id)) {
        r.readMark = local->readMark;
        r.sharedReadCount = local->sharedReadCount;
    }
    if (const GuestRoomBinding* b = hooks_.guestBinding(r.id)) {
        r.guestHostVid = b->hostVid;
        r.guestHostName = b->hostName;
        if (!r.title.isEmpty() && r.title != b->title) hooks_.retitleGuestRoom(r.id, r.title);
    }
    store_.remove(r.id);
    store_.add(remote);
    // From here the record is the store's: it changes through the store alone.
    const ChatThread& arrived = *remote;

    // The notice is this device's own and lives in memory only: no seq of its own (the
    // next /watch asks from the host's), no file (a room's file here is set aside again
    // at the next start), and the screens hear of it with the arrival below.
    if (replicas_.takeIsolated(arrived.id)) {
        const ChatMessage notice(
            ChatRole::system,
            QString::fromUtf8(
                "ℹ️ 이 기기에 이 방의 로컬 사본이 따로 남아 있어 "
                "격리했습니다(지우지 "
                "않았습니다). 화면은 호스트의 원본을 보여 줍니다."),
            time_.nowSecs());
        store_.amend(arrived, [&notice](ChatThread& t) { t.messages.append(notice); });
    }
    if (hooks_.isClient() || arrived.guestHostVid) hooks_.detach(replicas_.save(std::move(copy)));
    hooks_.arrived(arrived);
}

void HostMirror::takeLiveMarks(const QString& id, const Json& json) {
    QHash<QString, AiLiveMark> marks;
    if (json.is_object()) {
        auto it = json.find("live");
        if (it != json.end() && it->is_array()) {
            for (const Json& e : *it) {
                if (!e.is_object()) continue;
                try {
                    const AiLiveMark m = AiLiveMark::fromJson(e);
                    if (m.engine.isEmpty()) continue;
                    marks.insert(AiLiveMark::markKey(m.engine, m.vid, m.tag), m);
                } catch (const json::FieldError& e) {
                    // The other marks still show.
                    hooks_.logFailure(
                        QStringLiteral("mirror: a live mark from the host does not read: ") +
                        QString::fromUtf8(e.what()));
                }
            }
        }
    }
    hooks_.liveMarks(id, std::move(marks));
}

void HostMirror::removeOutboxEntry(const QString& threadId, const QString& cid) {
    for (qsizetype i = 0; i < outbox_.size(); ++i) {
        if (outbox_[i].threadId == threadId && outbox_[i].cid == cid) {
            outbox_.removeAt(i);
            return;
        }
    }
}

QCoro::Task<> HostMirror::flushOutbox() {
    if (flushing_ || hooks_.busy() || outbox_.isEmpty() || !hooks_.isClient()) co_return;
    flushing_ = true;
    try {
        while (!outbox_.isEmpty() && hooks_.isClient()) {
            const OutboxEntry e = outbox_.first();
            const qint64 ticket = turns_.enter(e.threadId);
            hooks_.changed();
            room_api::PostMessage message;
            message.id = e.threadId;
            message.text = e.text;
            message.clientMsgId = e.cid;
            message.sender = e.sender;
            message.attachments = e.atts;
            const room_api::HostRequest request = message.toRequest();
            std::optional<Json> answer;
            std::optional<PostRefusal> refused;
            try {
                auto call = hooks_.call(request.methodText(), request.target(), request.body,
                                        hooks_.dialOf(e.threadId), std::nullopt);
                answer = co_await std::move(call);
            } catch (const HostCallError& err) {
                turns_.leave(e.threadId, ticket);
                hooks_.finishTurn(e.threadId);
                if (!hostAnswered(err)) {
                    // Not delivered: it stays first and goes after the next good list.
                    flushing_ = false;
                    hooks_.changed();
                    co_return;
                }
                refused = postRefusalOf(err);
            }
            if (refused) {
                // The host answered and did not take it: kept for the user, and one
                // message the host refuses cannot hold up the others.
                hooks_.log(QStringLiteral("outbox: message ") + e.cid + QStringLiteral(" for ") +
                           e.threadId + QStringLiteral(" not taken, kept unsent: ") +
                           postRefusalLine(*refused));
                removeOutboxEntry(e.threadId, e.cid);
                co_await saveOutbox();
                OutboxEntry kept = e;
                kept.refused = *refused;
                auto keeping = keepUnsent(std::move(kept));
                co_await std::move(keeping);
                continue;
            }
            turns_.leave(e.threadId, ticket);
            hooks_.finishTurn(e.threadId);
            removeOutboxEntry(e.threadId, e.cid);
            co_await saveOutbox();
            if (hooks_.currentId() == e.threadId) {
                try {
                    applyThread(*answer);
                } catch (const json::FieldError& bad) {
                    // The long poll brings the thread.
                    hooks_.logFailure(QStringLiteral("outbox: the host's thread does not read: ") +
                                      QString::fromUtf8(bad.what()));
                }
            }
        }
    } catch (const std::exception& ended) {
        hooks_.log(QStringLiteral("outbox: flush ended: ") + QString::fromUtf8(ended.what()));
    }
    flushing_ = false;
    hooks_.changed();
}

QCoro::Task<> HostMirror::queue(OutboxEntry entry) {
    outbox_.append(std::move(entry));
    co_await saveOutbox();
}

QCoro::Task<> HostMirror::saveOutbox() {
    auto writing = writeEntries(QStringLiteral("chat_outbox.json"), outbox_);
    co_await std::move(writing);
}

QCoro::Task<bool> HostMirror::writeEntries(const QString& name, const QList<OutboxEntry>& entries) {
    Json list = Json::array();
    for (const auto& e : entries) list.push_back(e.toJson());
    return hooks_.write(
        hooks_.dir() + u'/' + name,
        QByteArray::fromStdString(list.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

QCoro::Task<> HostMirror::keepUnsent(OutboxEntry entry) {
    unsent_.removeIf(
        [&](const OutboxEntry& e) { return e.threadId == entry.threadId && e.cid == entry.cid; });
    unsent_.append(entry);
    if (const ThreadPtr t = store_.find(entry.threadId))
        store_.amend(*t, [&](ChatThread& r) { markUnsent(r, entry); });
    hooks_.changed();
    auto saving = saveUnsent();
    co_await std::move(saving);
}

std::optional<OutboxEntry> HostMirror::takeUnsent(const QString& threadId, const QString& cid,
                                                  bool onDisk) {
    for (qsizetype i = 0; i < unsent_.size(); ++i) {
        if (unsent_[i].threadId != threadId || unsent_[i].cid != cid) continue;
        OutboxEntry e = unsent_.takeAt(i);
        if (onDisk) hooks_.detach(saveUnsent());
        return e;
    }
    return std::nullopt;
}

void HostMirror::showUnsent() {
    bool shown = false;
    for (const OutboxEntry& e : unsent_) {
        const ThreadPtr t = store_.find(e.threadId);
        if (!t) continue;
        const bool marked =
            std::any_of(t->messages.cbegin(), t->messages.cend(),
                        [&](const ChatMessage& m) { return m.clientMsgId == e.cid && m.notSent; });
        if (marked) continue;
        store_.amend(*t, [&](ChatThread& r) { markUnsent(r, e); });
        shown = true;
    }
    if (shown) hooks_.changed();
}

QCoro::Task<> HostMirror::saveUnsent() {
    auto writing = writeEntries(QStringLiteral("chat_unsent.json"), unsent_);
    co_await std::move(writing);
}

int HostMirror::pendingMessageCount() const {
    int n = 0;
    for (const auto& t : store_.all())
        for (const auto& m : t->messages)
            if (m.pending) ++n;
    return n;
}

}  // namespace vq::app
