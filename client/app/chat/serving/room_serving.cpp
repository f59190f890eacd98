// Serving rooms: when the room host server runs and on which addresses, the answers it
// asks for (a thread, the list, the long poll, a mirrored room's offline copy) and their
// serialized forms.
#include "chat/serving/room_serving.h"

#include "chat/chat_seams.h"
#include "chat/wake_up.h"
#include "util/overlay_address.h"

namespace vq::app {

namespace {

constexpr qint64 kWatchHoldMs = 25'000;

QByteArray serialized(const Json& j) {
    return QByteArray::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

RoomServing::RoomServing(const RoomStore& store, AppTime& time, QObject* context, ServerStart start,
                         ServingHooks hooks)
    : store_(store),
      time_(time),
      context_(context),
      start_(std::move(start)),
      hooks_(std::move(hooks)) {}

RoomServing::~RoomServing() = default;

// ---- the server

QCoro::Task<> RoomServing::ensureServer() {
    if (!hooks_.serves()) co_return;
    const QStringList before = servingAddrs();
    const QStringList addrs = bindAddrs();
    if (addrs.isEmpty()) {
        co_await stopServer();
    } else if (!server_) {
        co_await startServer(addrs);
    } else if (!server_->sameAddrs(addrs)) {
        // The listeners that are up keep serving; only what is missing is bound (and what
        // is no longer wanted closed).
        co_await server_->rebind(addrs);
    }
    hooks_.keepAwake(serving());
    // Whether this device serves is shown (and decides the presence it reports).
    if (servingAddrs() != before) hooks_.changed();
}

QStringList RoomServing::bindAddrs() const {
    // Only addresses whose callers the server can tell apart: its own overlay IPv6 (a
    // caller there carries its vid) and loopback (this device). The overlay IPv4 and the
    // grantees' addresses are left out: a caller on IPv4 has no vid and would pass as
    // this device.
    const qint64 vid = hooks_.ownVid();
    if (vid == 0) return {};
    return {ulaForVid(vid), QStringLiteral("127.0.0.1")};
}

QCoro::Task<> RoomServing::startServer(QStringList addrs) {
    if (server_) {
        auto old = std::move(server_);
        co_await old->stop();
    }
    try {
        server_ = co_await start_(std::move(addrs));
    } catch (const std::exception& e) {
        hooks_.log(QStringLiteral("room host server did not start: ") +
                   QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> RoomServing::stopServer() {
    if (server_) {
        auto old = std::move(server_);
        co_await old->stop();
    }
    hooks_.keepAwake(false);
}

void RoomServing::dropServer() {
    server_.reset();
}

bool RoomServing::serving() const {
    return server_ && server_->serving();
}

QStringList RoomServing::servingAddrs() const {
    return server_ ? server_->boundAddrs() : QStringList();
}

// ---- the answers

Json RoomServing::wireJson(const ChatThread& thread) const {
    Json j = thread.toJson(true);
    const QHash<QString, AiLiveMark>* marks = hooks_.liveMarks(thread.id);
    if (marks && !marks->isEmpty()) {
        Json live = Json::array();
        for (const auto& m : *marks) live.push_back(m.toJson());
        j["live"] = std::move(live);
    }
    return j;
}

std::optional<Json> RoomServing::threadJson(const QString& id) const {
    auto t = store_.find(id);
    if (!t) return std::nullopt;
    return wireJson(*t);
}

std::optional<Json> RoomServing::threadMetaJson(const QString& id, const QString& email) const {
    auto t = store_.find(id);
    if (!t || !t->isRoom) return std::nullopt;
    Json j = t->toMetaJson();
    j["read"] = hooks_.readCount(*t, email);
    return j;
}

Json RoomServing::threadsMetaJson(const QString& email) const {
    Json list = Json::array();
    for (const auto& t : hooks_.threads()) {
        Json j = t->toMetaJson();
        j["read"] = hooks_.readCount(*t, email);
        if (hooks_.isGuestRoom(t->id)) j["guest"] = true;
        list.push_back(std::move(j));
    }
    Json out;
    out["threads"] = std::move(list);
    out["engine"] = hooks_.engineLabel().toStdString();
    out["engineId"] = hooks_.engineId().toStdString();
    return out;
}

std::optional<QByteArray> RoomServing::threadWire(const QString& id) const {
    auto t = store_.find(id);
    if (!t) return std::nullopt;
    auto it = wireCache_.find(id);
    if (it != wireCache_.end() && it->first == revision_) return it->second;
    if (wireCache_.size() > 64) wireCache_.clear();
    const QByteArray bytes = serialized(wireJson(*t));
    wireCache_.insert(id, {revision_, bytes});
    return bytes;
}

QByteArray RoomServing::threadsMetaWire(const QString& email) const {
    auto it = listCache_.find(email);
    if (it != listCache_.end() && it->first == revision_) return it->second;
    if (listCache_.size() > 16) listCache_.clear();
    const QByteArray bytes = serialized(threadsMetaJson(email));
    listCache_.insert(email, {revision_, bytes});
    return bytes;
}

// ---- long polls

QCoro::Task<std::optional<QByteArray>> RoomServing::watchThread(QString id, qint64 since) {
    co_await hooks_.ensureLoaded();
    auto t = store_.find(id);
    if (!t) co_return std::nullopt;
    if (t->seq > since) co_return threadWire(id);
    auto waiter = std::make_shared<WakeUp>();
    watchers_[id].append(waiter);
    co_await waitFor(waiter, time_, kWatchHoldMs, context_);
    if (auto it = watchers_.find(id); it != watchers_.end()) {
        it->removeAll(waiter);
        if (it->isEmpty()) watchers_.erase(it);
    }
    co_return threadWire(id);
}

int RoomServing::waitingWatchers(const QString& id) const {
    auto it = watchers_.find(id);
    return it == watchers_.end() ? 0 : int(it->size());
}

void RoomServing::notifyWatchers(const QString& id) {
    auto it = watchers_.find(id);
    if (it == watchers_.end()) return;
    const auto waiting = std::move(it.value());
    watchers_.erase(it);
    for (const auto& w : waiting) w->fire();
}

void RoomServing::releaseWatchers() {
    const auto held = std::exchange(watchers_, {});
    for (const auto& waiting : held)
        for (const auto& w : waiting) w->fire();
}

QCoro::Task<std::optional<Json>> RoomServing::offlineThreadJson(QString id, qint64 since) {
    co_await hooks_.ensureLoaded();
    std::optional<Json> live;
    if (auto t = store_.find(id); t && !t->messages.isEmpty()) live = wireJson(*t);
    // The replica of a mirrored room stands in when there is no live copy.
    std::optional<Json> replica;
    if (!live) replica = hooks_.replica(id);
    co_return pickOfflineRecord(live, replica, since);
}

std::optional<Json> RoomServing::pickOfflineRecord(const std::optional<Json>& live,
                                                   const std::optional<Json>& replica,
                                                   qint64 since) {
    auto hasMessages = [](const std::optional<Json>& r) {
        if (!r || !r->is_object()) return false;
        auto it = r->find("messages");
        return it != r->end() && it->is_array() && !it->empty();
    };
    const std::optional<Json>* taken = nullptr;
    if (hasMessages(live))
        taken = &live;
    else if (hasMessages(replica))
        taken = &replica;
    if (!taken) return std::nullopt;
    qint64 seq = 0;
    if (auto it = (*taken)->find("seq"); it != (*taken)->end() && it->is_number_integer())
        seq = it->get<qint64>();
    if (seq > since) return *taken;
    return std::nullopt;
}

}  // namespace vq::app
