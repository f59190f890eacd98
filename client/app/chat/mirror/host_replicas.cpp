// What a client keeps of its host and what it does with the threads it held before:
//   - replicas: the last whole copy of every thread the host sent ("replicas/<id>.json"),
//     shown when the host cannot be reached; they only grow in seq;
//   - fork isolation: this device's own file of a room the host also serves is set aside
//     ("<id>.json.fork-<stamp>"), so only the host's copy shows;
//   - migration: the plain chats this device held go to the new host once (POST /import)
//     and their files move to "chat_threads_migrated"; rooms stay (their host is fixed).
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

#include <qcoro/qcorofuture.h>

#include "chat/mirror/mirror_replicas.h"
#include "chat/room_api/room_api.h"
#include "chat/store_files.h"
#include "util/app_time.h"

namespace vq::app {

namespace {

std::optional<Json> readReplicaObject(const QString& path) {
    auto parsed = readStoreJson(path);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

QByteArray replicaBytes(const Json& j) {
    return QByteArray::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool replicaFlag(const Json& j, const char* key) {
    auto v = j.find(key);
    return v != j.end() && v->is_boolean() && v->get<bool>();
}

qint64 intOr(const Json& j, const char* key, qint64 dflt) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<qint64>() : dflt;
}

qint64 messageCount(const Json& j) {
    auto it = j.find("messages");
    return it != j.end() && it->is_array() ? qint64(it->size()) : 0;
}

// "2026-12-12-2241": the local time to the minute, as a file name takes it.
QString forkStamp(qint64 ms) {
    QString iso = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(
        QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    iso.remove(u':').remove(u'.').replace(u'T', u'-');
    return iso.left(15);
}

}  // namespace

QString MirrorReplicas::dir() const {
    const QString path = hooks_.dir() + QStringLiteral("/replicas");
    ensurePrivateDir(path);
    return path;
}

QString MirrorReplicas::migratedDir() const {
    const QString path = hooks_.dir() + QStringLiteral("/chat_threads_migrated");
    ensurePrivateDir(path);
    return path;
}

std::optional<MirrorReplicas::Mark> MirrorReplicas::markOf(const QString& id) const {
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    return *it;
}

QCoro::Task<> MirrorReplicas::save(Json json) {
    auto saving = save(std::make_shared<const Json>(std::move(json)));
    co_await std::move(saving);
}

QCoro::Task<> MirrorReplicas::save(std::shared_ptr<const Json> copy) {
    const Json& json = *copy;
    if (!json.is_object()) co_return;
    auto idIt = json.find("id");
    if (idIt == json.end() || !idIt->is_string()) co_return;
    const QString id = QString::fromStdString(idIt->get<std::string>());
    // The id names the file: one that could not name a thread is no thread of the host.
    if (!isValidThreadId(id)) co_return;
    const qint64 seq = intOr(json, "seq", 0);
    const qint64 n = messageCount(json);
    if (auto it = index_.find(id); it != index_.end()) {
        if (seq <= it->seq) co_return;
        if (n < it->count) {
            hooks_.log(QString::fromUtf8("§0e 사본 거부: 방 ") + id +
                       QString::fromUtf8(" 메시지 ") + QString::number(it->count) +
                       QString::fromUtf8("→") + QString::number(n) +
                       QString::fromUtf8(" 감소 스냅샷(seq ") + QString::number(seq) +
                       QString::fromUtf8(") — 사본 유지"));
            co_return;
        }
    }
    // A long thread's text takes a while to write out and reach the disk: not on the
    // event loop.
    struct Written {
        QByteArray bytes;
        QString temp;
        QString error;
    };
    const QString path = dir() + u'/' + id + QStringLiteral(".json");
    QFuture<Written> writing = QtConcurrent::run([copy, path] {
        Written out;
        Json j = *copy;
        // Approvals wait on the host; a copy of them would only ever be stale.
        j.erase("approvals");
        out.bytes = replicaBytes(j);
        try {
            out.temp = writeTempFor(path, out.bytes);
        } catch (const StoreWriteError& e) {
            out.error = QString::fromUtf8(e.what());
        }
        return out;
    });
    const Written written = co_await writing;
    if (!written.error.isEmpty()) {
        hooks_.log(QString::fromUtf8("§0e 사본 저장 실패: 방 ") + id + QString::fromUtf8(" — ") +
                   written.error);
        co_return;
    }
    // A newer copy may have been written while this one was made ready.
    if (auto it = index_.find(id); it != index_.end() && seq <= it->seq) {
        QFile::remove(written.temp);
        co_return;
    }
    try {
        auto storing = moveTempInto(written.temp, path, written.bytes, time_);
        co_await std::move(storing);
        index_.insert(id, Mark{n, seq});
    } catch (const StoreWriteError& e) {
        hooks_.log(QString::fromUtf8("§0e 사본 저장 실패: 방 ") + id + QString::fromUtf8(" — ") +
                   QString::fromUtf8(e.what()));
    }
}

std::optional<Json> MirrorReplicas::read(const QString& id) const {
    if (!isValidThreadId(id)) return std::nullopt;
    const QString path = hooks_.dir() + QStringLiteral("/replicas/") + id + QStringLiteral(".json");
    if (!QFileInfo(path).isFile()) return std::nullopt;
    return readReplicaObject(path);
}

QCoro::Task<bool> MirrorReplicas::seed(QString id) {
    const auto hasMessages = [this](const QString& id) {
        const ThreadPtr t = store_.find(id);
        return t && !t->messages.isEmpty();
    };
    if (hasMessages(id)) co_return false;
    const std::optional<Json> replica = read(id);
    if (!replica || hasMessages(id)) co_return false;
    std::shared_ptr<ChatThread> seeded;
    try {
        seeded = std::make_shared<ChatThread>(ChatThread::fromJson(*replica));
    } catch (const json::FieldError&) {
        co_return false;
    }
    // A replica named after one thread that holds another would replace the wrong one.
    if (seeded->id != id || seeded->messages.isEmpty()) co_return false;
    if (const ThreadPtr local = store_.find(id)) {
        seeded->sharedReadCount = local->sharedReadCount;
        // What the guest poll learnt of the room's host stays: the copy is what the member
        // saw, the marks say why it is all there is.
        seeded->guestRemoved = local->guestRemoved;
        seeded->guestRemovedAt = local->guestRemovedAt;
        seeded->guestHostOk = local->guestHostOk;
        seeded->guestHostDown = local->guestHostDown;
        seeded->guestPollFlag = local->guestPollFlag;
    }
    if (const GuestRoomBinding* b = hooks_.guestBinding(id)) {
        seeded->guestHostVid = b->hostVid;
        seeded->guestHostName = b->hostName;
    }
    store_.remove(id);
    store_.add(seeded);
    hooks_.log(QString::fromUtf8("§0e 8 방 ") + id +
               QString::fromUtf8(" — 호스트 불달, 사본으로 화면을 채움(메시지 ") +
               QString::number(seeded->messages.size()) + QString::fromUtf8(", seq ") +
               QString::number(seeded->seq) + u')');
    hooks_.changed();
    co_return true;
}

void MirrorReplicas::loadIndex() {
    index_.clear();
    QDirIterator it(dir(), QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QStringLiteral(".tmp"))) {
            // Left by a write that did not finish; its replica stands as it was.
            QFile::remove(path);
            continue;
        }
        if (!path.endsWith(QStringLiteral(".json")) || it.fileInfo().isSymLink()) continue;
        const std::optional<Json> j = readReplicaObject(path);
        if (!j) continue;
        auto idIt = j->find("id");
        if (idIt == j->end() || !idIt->is_string()) continue;
        const QString id = QString::fromStdString(idIt->get<std::string>());
        if (!isValidThreadId(id)) continue;
        index_.insert(id, Mark{messageCount(*j), intOr(*j, "seq", 0)});
    }
}

void MirrorReplicas::isolateForkedRooms() {
    if (index_.isEmpty()) return;
    QStringList ids = index_.keys();
    std::sort(ids.begin(), ids.end());
    const QString threadsDir = hooks_.threadsDir();
    for (const QString& id : ids) {
        if (!hooks_.isClient() && !hooks_.guestBinding(id)) continue;
        const QString path = threadsDir + u'/' + id + QStringLiteral(".json");
        if (!QFileInfo(path).isFile()) continue;
        const QString aside = path + QStringLiteral(".fork-") + forkStamp(time_.nowMs());
        QFile file(path);
        if (!file.rename(aside)) {
            hooks_.log(QString::fromUtf8("§6bb.2 fork 격리 실패: ") + path + QStringLiteral(": ") +
                       file.errorString());
            return;
        }
        isolated_.insert(id);
        hooks_.log(QString::fromUtf8("§6bb.2 fork 격리: 방 ") + id +
                   QString::fromUtf8(" 로컬 원본을 ") + aside +
                   QString::fromUtf8(" 로 옮김 — 화면은 호스트 미러를 쓴다"));
    }
}

QCoro::Task<> MirrorReplicas::migrateLocalThreads() {
    if (migrating_ || !hooks_.isClient()) co_return;
    const QString flagFile = hooks_.dir() + QStringLiteral("/migrated_to_host.json");
    if (QFileInfo::exists(flagFile)) co_return;
    migrating_ = true;
    const QString threadsDir = hooks_.threadsDir();
    QStringList files;
    QDirIterator it(threadsDir, QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QStringLiteral(".json")) && !it.fileInfo().isSymLink()) files << path;
    }
    std::sort(files.begin(), files.end());
    qint64 sent = 0;
    bool whole = true;
    for (const QString& path : files) {
        const std::optional<Json> j = readReplicaObject(path);
        if (!j) continue;
        // A file that is no thread would be refused by the host every time and hold up
        // the rest for good.
        try {
            (void)ChatThread::fromJson(*j);
        } catch (const json::FieldError&) {
            continue;
        }
        // Guides belong to each device; a room's host is fixed by its hostVid.
        if (replicaFlag(*j, "guide") || replicaFlag(*j, "room")) continue;
        try {
            const room_api::HostRequest request = room_api::ImportThread{*j}.toRequest();
            auto call = hooks_.call(request.methodText(), request.target(), request.body,
                                    std::nullopt, std::nullopt);
            co_await std::move(call);
        } catch (const std::exception&) {
            whole = false;
        }
        if (!whole) break;
        moveOrCopy(path, migratedDir() + u'/' + QFileInfo(path).fileName());
        ++sent;
    }
    migrating_ = false;
    if (whole) {
        Json marker;
        marker["at"] = time_.nowSecs();
        marker["sent"] = sent;
        auto writing = hooks_.write(flagFile, replicaBytes(marker));
        co_await std::move(writing);
    }
    if (sent > 0) {
        const QString name = hooks_.hostName();
        const QString host = !name.isEmpty() ? name : QString::fromUtf8("중앙 PC");
        migrationNotice_ = QString::fromUtf8("이 기기에 있던 대화 ") + QString::number(sent) +
                           QString::fromUtf8("개를 ") + host +
                           QString::fromUtf8("(으)로 옮겼습니다.");
        hooks_.changed();
    }
}

void MirrorReplicas::clearMigrationNotice() {
    if (!migrationNotice_) return;
    migrationNotice_.reset();
    hooks_.changed();
}

void MirrorReplicas::clear() {
    index_.clear();
    isolated_.clear();
    migrationNotice_.reset();
}

}  // namespace vq::app
