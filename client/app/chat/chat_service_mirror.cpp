// Following the account's host on a client device.
//
//   startMirror ──▶ every 2 s: _pollOnce ── GET /threads ──▶ merge ──▶ _flushOutbox
//               └─▶ _startWatch ──▶ _watchLoop: GET /watch?id=…&since=seq (35 s)
//                                     ├─ answer ──▶ _applyRemoteThread ──▶ again
//                                     └─ failure ──▶ 1.5 s pause ──▶ again
//   selecting a thread ──▶ GET /thread ──▶ _applyRemoteThread (the replica when no
//                          answer came) and a new long poll; the old one ends at its
//                          next check (watch generation), its answer is dropped.
//
// Messages written while the host cannot be reached wait in the outbox and go out, in
// order, after the next list the host answered.
#include "chat/chat_service.h"
#include "chat/mirror_list.h"
#include "chat/room_api/room_api.h"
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

// Whether the host answered at all, for the outbox: a status, or a 200 whose body did
// not read. A refused, reset or timed-out call (or no address) is no answer.
bool hostAnswered(const HostCallError& e) {
    return e.kind() == HostCallError::Kind::http || e.kind() == HostCallError::Kind::decode;
}

}  // namespace

void ChatService::startMirror() {
    if (ended_) return;
    if (!mirrorTimer_) mirrorTimer_ = time_.every(kPollMs, this, [this] { detach(_pollOnce()); });
    _startWatch();
}

void ChatService::stopMirror() {
    mirrorTimer_.reset();
    nextWatchGeneration();
}

int ChatService::nextWatchGeneration() {
    // A loop resting after a failure learns at once that it was superseded.
    const auto resting = std::exchange(watchPauses_, {});
    for (const auto& w : resting) w->fire();
    return ++watchGeneration_;
}

bool ChatService::mergeList(const Json& answer, int epoch, bool fetch) {
    if (epoch != hostEpoch_) return false;
    const int before = int(store_.all().size());
    const ListMergeResult r = mergeThreadList(
        store_.list(), answer, fetch ? ListMerge::fetch : ListMerge::poll, currentId_);
    if (r.engine) hostEngineLabel_ = *r.engine;
    if (r.engineId) hostEngineId_ = *r.engineId;
    if (!fetch && (r.changed || int(store_.all().size()) != before)) notifyListeners();
    return true;
}

QCoro::Task<> ChatService::_pollOnce() {
    if (!isClient() || polling_) co_return;
    polling_ = true;
    const int epoch = hostEpoch_;
    bool listed = false;
    try {
        auto call = _remoteCall(QStringLiteral("GET"), _threadsPath());
        const Json answer = co_await std::move(call);
        listed = mergeList(answer, epoch, false);
    } catch (const HostCallError& e) {
        // The host did not answer, or not well: the threads stay as they are and the
        // reachability says whether the outbox may go.
        logFailure(QStringLiteral("mirror: the host's thread list did not come"), e);
    } catch (const json::FieldError& e) {
        log(QStringLiteral("mirror: the host's thread list does not read: ") +
            QString::fromUtf8(e.what()));
    }
    polling_ = false;
    if (listed) detach(_flushOutbox());
}

QCoro::Task<> ChatService::_fetchRemoteList() {
    const int epoch = hostEpoch_;
    bool merged = false;
    try {
        auto call = _remoteCall(QStringLiteral("GET"), _threadsPath(), std::nullopt, std::nullopt,
                                kListFetchMs);
        const Json answer = co_await std::move(call);
        merged = mergeList(answer, epoch, true);
    } catch (const std::exception& e) {
        // The list comes again with the next poll; the rooms this device's bot serves in
        // stay as they were known.
        logFailure(QStringLiteral("mirror: the host's thread list did not come"), e);
    }
    // Which rooms this device's bot serves in follows the host's list.
    if (merged) co_await _refreshRoomBotCache();
}

void ChatService::_startWatch() {
    const int generation = nextWatchGeneration();
    if (ended_ || !currentId_) return;
    const QString id = *currentId_;
    if (!isClient() && !isGuestRoom(id)) return;
    detach(_watchLoop(id, generation));
}

QCoro::Task<> ChatService::_watchLoop(QString id, int generation) {
    for (;;) {
        if (ended_ || (!isClient() && !isGuestRoom(id))) co_return;
        if (watchGeneration_ != generation || currentId_ != id) co_return;
        const ThreadPtr local = findThread(id);
        const qint64 since = local ? local->seq : 0;
        std::optional<Json> answer;
        try {
            const room_api::HostRequest watch = room_api::WatchThread{id, since}.toRequest();
            auto call = _remoteCall(watch.methodText(), watch.target(), std::nullopt,
                                    _roomDialAddress(id), kWatchMs);
            answer = co_await std::move(call);
        } catch (const std::exception& e) {
            // The loop asks again; the thread stays as it was.
            logFailure(QStringLiteral("mirror: the watch on ") + id + QStringLiteral(" failed"), e);
        }
        if (watchGeneration_ != generation || currentId_ != id) co_return;
        if (answer) {
            try {
                _applyRemoteThread(*answer);
                continue;
            } catch (const json::FieldError& e) {
                log(QStringLiteral("mirror: the host's copy of ") + id +
                    QStringLiteral(" does not read: ") + QString::fromUtf8(e.what()));
            }
        }
        auto pause = std::make_shared<WakeUp>();
        watchPauses_.append(pause);
        co_await waitFor(pause, time_, kWatchPauseMs, this);
        watchPauses_.removeAll(pause);
    }
}

QCoro::Task<> ChatService::_fetchRemoteThread(QString id) {
    const int epoch = hostEpoch_;
    bool unanswered = false;
    try {
        const room_api::HostRequest request = room_api::GetThread{id}.toRequest();
        auto call = _threadCall(id, request.methodText(), request.target());
        const Json answer = co_await std::move(call);
        if (epoch != hostEpoch_) co_return;
        _applyRemoteThread(answer);
        co_return;
    } catch (const HostCallError& e) {
        // Only a host that said no (a 404 for a thread it deleted) is not overruled by
        // the old copy; no answer, or a body that does not read, lets the replica stand in.
        unanswered = e.kind() != HostCallError::Kind::http;
    } catch (const json::FieldError& e) {
        log(QStringLiteral("mirror: the host's copy of ") + id +
            QStringLiteral(" does not read: ") + QString::fromUtf8(e.what()));
        unanswered = true;
    }
    if (unanswered && epoch == hostEpoch_ && co_await _seedFromReplica(id)) co_return;
    notifyListeners();
}

void ChatService::_applyRemoteThread(const Json& json) {
    auto remote = std::make_shared<ChatThread>(ChatThread::fromJson(json));
    ChatThread& r = *remote;
    _applyLiveFromSnapshot(r.id, json);

    // What is still in the outbox shows, marked pending, until the host's copy holds it.
    QSet<QString> delivered;
    for (const auto& m : r.messages)
        if (m.clientMsgId) delivered.insert(*m.clientMsgId);
    for (const OutboxEntry& e : outbox_) {
        if (e.threadId != r.id || delivered.contains(e.cid)) continue;
        const DecodedWire d = decodeWire(e.text);
        ChatMessage m(ChatRole::user, d.text, e.ts);
        m.quotes = d.quotes;
        m.clientMsgId = e.cid;
        m.pending = true;
        r.messages.append(m);
    }

    if (const ThreadPtr local = findThread(r.id)) {
        r.readMark = local->readMark;
        r.sharedReadCount = local->sharedReadCount;
    }
    bool guestRoomsChanged = false;
    for (GuestRoomBinding& b : guestRooms_) {
        if (b.roomId != r.id) continue;
        r.guestHostVid = b.hostVid;
        r.guestHostName = b.hostName;
        if (!r.title.isEmpty() && r.title != b.title) {
            b.title = r.title;
            guestRoomsChanged = true;
        }
    }
    if (guestRoomsChanged) detach(_saveGuestRooms());
    removeThread(r.id);
    store_.add(remote);

    if (isolatedRooms_.remove(r.id)) {
        r.messages.append(
            ChatMessage(ChatRole::system,
                        QString::fromUtf8(
                            "ℹ️ 이 기기에 이 방의 로컬 사본이 따로 남아 있어 "
                            "격리했습니다(지우지 "
                            "않았습니다). 화면은 호스트의 원본을 보여 줍니다."),
                        _now()));
    }
    if (isClient() || r.guestHostVid) detach(_saveReplica(json));
    _autoMarkSeen(r);
    detach(_refreshRoomBotCache());
    notifyListeners();
    if (ai_ && r.isRoom) ai_->scanAiQueries(*this, r.id);
}

void ChatService::_applyLiveFromSnapshot(const QString& id, const Json& json) {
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
                    logFailure(QStringLiteral("mirror: a live mark from the host does not read"),
                               e);
                }
            }
        }
    }
    if (marks.isEmpty())
        liveMarks_.remove(id);
    else
        liveMarks_.insert(id, marks);
}

QList<AiLiveMark> ChatService::aiLiveIn(const QString& id) const {
    auto it = liveMarks_.find(id);
    if (it == liveMarks_.end()) return {};
    QList<AiLiveMark> out = it->values();
    std::sort(out.begin(), out.end(),
              [](const AiLiveMark& a, const AiLiveMark& b) { return a.firstSeen < b.firstSeen; });
    return out;
}

void ChatService::removeOutboxEntry(const QString& threadId, const QString& cid) {
    for (qsizetype i = 0; i < outbox_.size(); ++i) {
        if (outbox_[i].threadId == threadId && outbox_[i].cid == cid) {
            outbox_.removeAt(i);
            return;
        }
    }
}

QCoro::Task<> ChatService::_flushOutbox() {
    if (flushing_ || busy() || outbox_.isEmpty() || !isClient()) co_return;
    flushing_ = true;
    try {
        while (!outbox_.isEmpty() && isClient()) {
            const OutboxEntry e = outbox_.first();
            const qint64 ticket = turnLedger_.enter(e.threadId);
            notifyListeners();
            room_api::PostMessage message;
            message.id = e.threadId;
            message.text = e.text;
            message.clientMsgId = e.cid;
            message.sender = e.sender;
            message.attachments = e.atts;
            const room_api::HostRequest request = message.toRequest();
            std::optional<Json> answer;
            std::optional<QString> refused;
            try {
                auto call = _remoteCall(request.methodText(), request.target(), request.body,
                                        _roomDialAddress(e.threadId));
                answer = co_await std::move(call);
            } catch (const HostCallError& err) {
                turnLedger_.leave(e.threadId, ticket);
                _finishTurn(e.threadId);
                if (!hostAnswered(err)) {
                    // Not delivered: it stays first and goes after the next good list.
                    flushing_ = false;
                    notifyListeners();
                    co_return;
                }
                refused = QString::fromUtf8(err.what());
            }
            if (refused) {
                // The host answered and did not take it: one faulty message cannot hold
                // up the others.
                log(QStringLiteral("outbox: message ") + e.cid + QStringLiteral(" for ") +
                    e.threadId + QStringLiteral(" given up: ") + *refused);
                removeOutboxEntry(e.threadId, e.cid);
                co_await _saveOutbox();
                continue;
            }
            turnLedger_.leave(e.threadId, ticket);
            _finishTurn(e.threadId);
            removeOutboxEntry(e.threadId, e.cid);
            co_await _saveOutbox();
            if (currentId_ == e.threadId) {
                try {
                    _applyRemoteThread(*answer);
                } catch (const json::FieldError& e) {
                    // The long poll brings the thread.
                    logFailure(QStringLiteral("outbox: the host's thread does not read"), e);
                }
            }
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("outbox: flush ended: ") + QString::fromUtf8(e.what()));
    }
    flushing_ = false;
    notifyListeners();
}

QCoro::Task<> ChatService::_reloadFromHost() {
    ++hostEpoch_;
    loaded_ = false;
    store_.clear();
    currentId_.reset();
    notifyListeners();
    co_await ensureLoaded();
}

int ChatService::pendingMessageCount() const {
    int n = 0;
    for (const auto& t : store_.all())
        for (const auto& m : t->messages)
            if (m.pending) ++n;
    return n;
}

}  // namespace vq::app
