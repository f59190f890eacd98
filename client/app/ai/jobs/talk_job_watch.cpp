#include "ai/jobs/talk_job_watch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai/jobs/job_state_file.h"
#include "chat/ai_rooms.h"
#include "chat/chat_seams.h"
#include "chat/room_api/threads.h"
#include "i18n/tr.h"
#include "util/app_time.h"

namespace vq::app {

namespace {

constexpr qint64 kTalkTickMs = 5000;
constexpr qsizetype kRequestChars = 700;
constexpr qint64 kMaxFileBytes = 1 << 20;

// A real file or directory (no link) whose resolved path stays inside `root`.
bool insideRoot(const QString& path, const QString& root) {
    const QFileInfo info(path);
    if (!info.exists() || info.isSymLink()) return false;
    const QString real = info.canonicalFilePath();
    const QString base = QFileInfo(root).canonicalFilePath();
    return !real.isEmpty() && !base.isEmpty() && real.startsWith(base + u'/');
}

std::optional<QString> readText(const QString& path, const QString& root) {
    if (!insideRoot(path, root) || !QFileInfo(path).isFile()) return std::nullopt;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return QString::fromUtf8(f.read(kMaxFileBytes));
}

QStringList subdirs(const QString& path, const QString& root) {
    QStringList out;
    if (!insideRoot(path, root)) return out;
    for (const QString& name :
         QDir(path).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name))
        out.append(name);
    return out;
}

// Whether the account's list shows `vid` as a device of another account.
bool isOtherAccountDevice(const ChatAppCore& core, qint64 vid) {
    for (const auto& d : core.devices())
        if (d.virtualId == vid) return d.sharedFromAccount.has_value();
    return false;
}

// The vid a "sender.json" note names; none when it is unreadable or names none.
std::optional<qint64> noteVid(const QString& note, const QString& root) {
    const auto sender = readText(note, root);
    const auto j = nlohmann::json::parse(sender.value_or(QString()).toStdString(), nullptr, false);
    const auto vid = j.is_object() ? j.find("vid") : j.end();
    if (vid == j.end() || !vid->is_number_integer()) return std::nullopt;
    return vid->get<qint64>();
}

}  // namespace

QString memberAnswerText(const QString& body, const QString& path) {
    constexpr qsizetype kLeadChars = 8000;
    room_api::PostMessage asPosted;
    asPosted.text = body;
    if (asPosted.keptBytes() <= room_api::kOtherAccountMessageMax) return body;
    return room_api::leadOf(body, kLeadChars) +
           vq::tr(TextSet{QString::fromUtf8("\n\n(전체 답: ") + path + u')',
                          QStringLiteral("\n\n(The whole answer: ") + path + u')',
                          QString::fromUtf8("\n\n（回答の全文: ") + path + QString::fromUtf8("）"),
                          QString::fromUtf8("\n\n（完整回答：") + path + QString::fromUtf8("）"),
                          QString::fromUtf8("\n\n（完整回答：") + path + QString::fromUtf8("）")});
}

std::optional<std::pair<QMap<QString, QString>, QString>> splitFrontmatter(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (!text.startsWith(QStringLiteral("---\n")))
        return std::pair{QMap<QString, QString>(), text.trimmed()};
    const qsizetype close = text.indexOf(QStringLiteral("\n---"), 4);
    if (close < 0) return std::nullopt;
    QMap<QString, QString> header;
    for (const QString& line : text.mid(4, close - 4).split(u'\n')) {
        const qsizetype colon = line.indexOf(u':');
        if (colon < 1) continue;
        header.insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    const qsizetype nl = text.indexOf(u'\n', close + 4);
    const QString body = nl < 0 ? QString() : text.mid(nl + 1).trimmed();
    return std::pair{header, body};
}

TalkJobWatcher::TalkJobWatcher(AppTime& time, AiRooms& rooms, JobsHost& host, Options options)
    : time_(time),
      rooms_(rooms),
      host_(host),
      opt_(std::move(options)),
      tasks_(QStringLiteral("talk jobs"), time, [&rooms](const QString& l) { rooms.log(l); }) {}

TalkJobWatcher::~TalkJobWatcher() {
    timer_.reset();
    tasks_.drain(TaskScope::kDrainLimit);
}

QString TalkJobWatcher::talkJobsFile() const {
    return rooms_.storeDir() + QStringLiteral("/talk_room_jobs.json");
}

void TalkJobWatcher::startTalkJobWatch() {
    if (timer_) return;
    timer_ = time_.every(kTalkTickMs, this, [this] { tasks_.start(talkJobTick()); });
}

void TalkJobWatcher::loadTalkJobs() {
    // Another account's store has rooms and a state file of its own.
    const QString file = talkJobsFile();
    if (loaded_ && file == loadedFrom_) return;
    loaded_ = true;
    loadedFrom_ = file;
    watch_ = readWatchMap<TalkJobWatch>(
        file, [this](const QString& what, const std::exception& e) { rooms_.logFailure(what, e); });
    ignored_.clear();
}

QCoro::Task<> TalkJobWatcher::saveTalkJobs() {
    if (loaded_)
        co_await writeWatchMap(
            loadedFrom_, watch_, time_,
            [this](const QString& what, const std::exception& e) { rooms_.logFailure(what, e); });
}

ThreadPtr TalkJobWatcher::roomHere(const QString& id) const {
    ThreadPtr t = rooms_.thread(id);
    if (!t || !t->isRoom || rooms_.isGuestRoom(id)) return nullptr;
    return t;
}

QList<TalkJobWatcher::Channel> TalkJobWatcher::channels() const {
    QList<Channel> out;
    const auto find = [&out](const QString& talk) -> Channel* {
        for (Channel& c : out)
            if (c.talk == talk) return &c;
        return nullptr;
    };
    for (const ThreadPtr& t : rooms_.rooms()) {
        if (rooms_.isGuestRoom(t->id)) continue;
        const QString folder = t->folder.value_or(QString()).trimmed();
        if (folder.isEmpty()) continue;
        const QString talk = QDir::cleanPath(folder) + QStringLiteral("/.talk");
        if (Channel* c = find(talk)) {
            if (c->rooms) c->rooms->insert(t->id);
        } else {
            out.append({talk, QSet<QString>{t->id}});
        }
    }
    if (opt_.talkRoot)
        if (const auto root = opt_.talkRoot(); root && !root->isEmpty()) {
            const QString r = QDir::cleanPath(*root);
            // The room channel's root is the account's own: it speaks for every room.
            if (Channel* c = find(r))
                c->rooms.reset();
            else
                out.append({r, std::nullopt});
        }
    return out;
}

QCoro::Task<> TalkJobWatcher::talkJobTick() {
    if (running_ || rooms_.isClient()) co_return;
    running_ = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{running_};
    try {
        loadTalkJobs();
        bool changed = false;
        for (const Channel& channel : channels()) {
            const QString& talk = channel.talk;
            for (const char* sub : {"jobs", "archive"}) {
                const QString base = talk + u'/' + QLatin1String(sub);
                if (!QFileInfo(base).isDir()) continue;
                for (const QString& id : subdirs(base, talk)) {
                    if (isIgnored(talk, id)) continue;
                    const QString jobDir = base + u'/' + id;
                    if (foreign_.contains(jobDir)) continue;
                    if (!watch_.contains(id)) {
                        if (!co_await newJob(id, jobDir, channel.rooms)) continue;
                        changed = true;
                    } else if (!sameRequest(id, jobDir, channel.rooms)) {
                        // Another request under a watched id: its answers are not that
                        // request's.
                        continue;
                    }
                    if (co_await answers(id, jobDir)) changed = true;
                }
            }
        }
        if (changed) co_await saveTalkJobs();
    } catch (const std::exception& e) {
        rooms_.log(QStringLiteral("talkJob tick: ") + QString::fromUtf8(e.what()));
    }
}

bool TalkJobWatcher::sentByAnotherAccount(const QString& jobDir, const QString& talk) const {
    const QString note = jobDir + QStringLiteral("/sender.json");
    if (!QFileInfo::exists(note)) return false;
    const std::optional<qint64> vid = noteVid(note, talk);
    return !vid || !isOwnDevice(rooms_.core(), *vid);
}

std::optional<qint64> TalkJobWatcher::otherAccountResponder(const QString& responderDir,
                                                            const QString& talk) const {
    const std::optional<QString> root = opt_.talkRoot ? opt_.talkRoot() : std::nullopt;
    if (!root || root->isEmpty() || QDir::cleanPath(*root) != talk) return std::nullopt;
    const QString note = responderDir + QStringLiteral("/sender.json");
    if (!QFileInfo::exists(note)) return std::nullopt;
    const std::optional<qint64> vid = noteVid(note, talk);
    if (!vid) return qint64(0);
    if (isOwnDevice(rooms_.core(), *vid)) return std::nullopt;
    return vid;
}

bool TalkJobWatcher::sameRequest(const QString& id, const QString& jobDir,
                                 const std::optional<QSet<QString>>& rooms) {
    if (same_.contains(jobDir)) return true;
    const QString thread = watch_.value(id).thread;
    bool same = !rooms || rooms->contains(thread);
    if (same) {
        const QString talk = QFileInfo(QFileInfo(jobDir).path()).path();
        const auto order = readText(jobDir + QStringLiteral("/order.md"), talk);
        const auto split = order ? splitFrontmatter(*order) : std::nullopt;
        // Not readable yet: looked at again next tick.
        if (!split) return false;
        same = split->first.value(QStringLiteral("thread")).trimmed() == thread;
    }
    if (same) {
        same_.insert(jobDir);
        return true;
    }
    foreign_.insert(jobDir);
    rooms_.log(QStringLiteral("talkJob ") + id + QStringLiteral(" in ") + jobDir +
               QStringLiteral(" is not the request watched for room ") + thread +
               QStringLiteral(": its answers are not posted"));
    return false;
}

QCoro::Task<bool> TalkJobWatcher::newJob(QString id, QString jobDir,
                                         std::optional<QSet<QString>> rooms) {
    const QString talk = QFileInfo(QFileInfo(jobDir).path()).path();
    // An order the room channel took from another account's device is no request of
    // this room's own devices: that account's member asked in the room itself (its
    // turn), or it was refused and says nothing in any room. Looked at again each tick:
    // the device list that tells an own device may come later.
    if (sentByAnotherAccount(jobDir, talk)) co_return false;
    const auto order = readText(jobDir + QStringLiteral("/order.md"), talk);
    if (!order) co_return false;
    const auto split = splitFrontmatter(*order);
    if (!split) co_return false;
    const QString threadId = split->first.value(QStringLiteral("thread")).trimmed();
    ThreadPtr thread = threadId.isEmpty() ? nullptr : roomHere(threadId);
    if (!thread) {
        ignored_.insert(ignoredKey(talk, id));
        co_return false;
    }
    // A room folder is written by more than the account (its members, a share): what it
    // holds speaks in that room only, never in another room of this store.
    if (rooms && !rooms->contains(thread->id)) {
        if (!foreign_.contains(jobDir)) {
            foreign_.insert(jobDir);
            rooms_.log(QStringLiteral("talkJob ") + id + QStringLiteral(" in ") + jobDir +
                       QStringLiteral(" names room ") + thread->id +
                       QStringLiteral(", not this folder's: not posted"));
        }
        co_return false;
    }
    QString to = split->first.value(QStringLiteral("to"));
    to.remove(u'[');
    to.remove(u']');
    TalkJobWatch w;
    w.thread = thread->id;
    w.to = to;
    QString request = split->second;
    if (request.size() > kRequestChars)
        request = request.left(kRequestChars) + QString::fromUtf8("…");
    ChatMessage m(ChatRole::assistant,
                  QStringLiteral("→ ") + to + QString::fromUtf8(" 질의 (talk ") + id +
                      QStringLiteral(")\n\n") + request,
                  rooms_.now());
    const auto [label, badge] = host_.executingBot(*thread);
    m.botLabel = label;
    m.botBadge = badge;
    w.queryPosted = true;
    watch_.insert(id, w);
    auto editing = rooms_.store().edit(thread, [&](ChatThread& t) { t.messages.append(m); });
    co_await std::move(editing);
    co_return true;
}

QCoro::Task<bool> TalkJobWatcher::answers(QString id, QString jobDir) {
    const TalkJobWatch w = watch_.value(id);
    ThreadPtr thread = rooms_.thread(w.thread);
    if (!thread || !thread->isRoom) co_return false;
    const QString talk = QFileInfo(QFileInfo(jobDir).path()).path();
    const QString results = jobDir + QStringLiteral("/results");
    if (!QFileInfo(results).isDir()) co_return false;
    bool changed = false;
    for (const QString& responder : subdirs(results, talk)) {
        const QString rdir = results + u'/' + responder;
        // Another account's device answers as its member in a room it is in, else
        // nowhere: the owner's later turns never read it as an AI's answer. Looked up
        // once a new answer is there: a responder whose answers were all posted costs
        // no reading of its note each tick.
        bool lookedUp = false;
        std::optional<qint64> other;
        std::optional<QString> member;
        QStringList files;
        for (const QString& name :
             QDir(rdir).entryList(QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Unsorted))
            if (name.endsWith(QStringLiteral(".md"))) files.append(rdir + u'/' + name);
        std::sort(files.begin(), files.end());
        for (const QString& path : files) {
            const QString key = responder + u'/' + QFileInfo(path).fileName();
            if (watch_.value(id).seen.contains(key)) continue;
            const auto text = readText(path, talk);
            if (!text) continue;
            const auto split = splitFrontmatter(*text);
            if (!split || split->second.isEmpty()) continue;
            const QString body = split->second;
            if (!lookedUp) {
                lookedUp = true;
                other = otherAccountResponder(rdir, talk);
                if (other && *other > 0) member = rooms_.roomMemberOf(*other, thread->id);
            }
            if (other) {
                if (member) {
                    ChatMessage m(ChatRole::user, memberAnswerText(body, path), rooms_.now());
                    m.sender = *member;
                    auto editing =
                        rooms_.store().edit(thread, [&](ChatThread& t) { t.messages.append(m); });
                    co_await std::move(editing);
                } else {
                    rooms_.log(QStringLiteral("talkJob: answer ") + key +
                               QStringLiteral(" of job ") + id +
                               QStringLiteral(" from another account's device (vid ") +
                               QString::number(*other) +
                               QStringLiteral(") not posted: no member of room ") + thread->id);
                }
                watch_[id].seen.append(key);
                changed = true;
                continue;
            }
            const bool dup = std::any_of(thread->messages.cbegin(), thread->messages.cend(),
                                         [&](const ChatMessage& m) {
                                             return m.role == ChatRole::assistant && m.text == body;
                                         });
            if (!dup) {
                // The account's own device answered: its bot is none of another account's
                // devices that go by the same name.
                const ChatAppCore* core = rooms_.core();
                const RoomBot* bot = nullptr;
                for (const RoomBot& b : thread->bots)
                    if (b.device == responder && !(core && isOtherAccountDevice(*core, b.vid))) {
                        bot = &b;
                        break;
                    }
                QString owner = bot ? bot->owner : QString();
                if (owner.isEmpty()) owner = core ? core->email() : QString();
                ChatMessage m(ChatRole::assistant, body, rooms_.now());
                m.botLabel = host_.shortDisplayName(owner) + u'(' + responder + u')';
                m.botBadge =
                    host_.aiSourceBadge(bot ? bot->ai : QStringLiteral("borrow"), responder);
                auto editing =
                    rooms_.store().edit(thread, [&](ChatThread& t) { t.messages.append(m); });
                co_await std::move(editing);
            }
            watch_[id].seen.append(key);
            changed = true;
        }
    }
    co_return changed;
}

}  // namespace vq::app
