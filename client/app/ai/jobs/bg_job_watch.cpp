#include "ai/jobs/bg_job_watch.h"

#include <QFile>
#include <QUrl>

#include "ai/jobs/job_state_file.h"
#include "chat/ai_rooms.h"
#include "chat/chat_seams.h"
#include "chat/room_api/room_api.h"
#include "chat/store_files.h"
#include "util/app_time.h"

namespace vq::app {

namespace {

constexpr qint64 kBgTickMs = 5000;

QString bgErrorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

}  // namespace

BgJobWatcher::BgJobWatcher(AppTime& time, AiRooms& rooms, JobsHost& host, Options options)
    : time_(time),
      rooms_(rooms),
      host_(host),
      opt_(std::move(options)),
      store_(opt_.probe),
      tasks_(QStringLiteral("bg jobs"), time, [&rooms](const QString& l) { rooms.log(l); }) {}

BgJobWatcher::~BgJobWatcher() {
    timer_.reset();
    tasks_.drain(TaskScope::kDrainLimit);
}

QString BgJobWatcher::bgJobsFile() const {
    return rooms_.storeDir() + QStringLiteral("/bg_jobs_state.json");
}

void BgJobWatcher::startBgJobWatch() {
    if (timer_) return;
    BgJobStore::installLaunchers(rooms_.storeDir(), opt_.jobLimitSecs);
    timer_ = time_.every(kBgTickMs, this, [this] { tasks_.start(bgJobTick()); });
}

void BgJobWatcher::loadBgJobs() {
    // Another account's store holds other jobs and a state file of its own.
    const QString file = bgJobsFile();
    if (loaded_ && file == loadedFrom_) return;
    loaded_ = true;
    loadedFrom_ = file;
    watch_ = readWatchMap<BgJobWatch>(
        file, [this](const QString& what, const std::exception& e) { rooms_.logFailure(what, e); });
}

QCoro::Task<> BgJobWatcher::saveBgJobs() {
    if (loaded_)
        co_await writeWatchMap(
            loadedFrom_, watch_, time_,
            [this](const QString& what, const std::exception& e) { rooms_.logFailure(what, e); });
}

QCoro::Task<> BgJobWatcher::postBotMessage(ThreadPtr thread, QString text) {
    ChatMessage m(ChatRole::assistant, text, rooms_.now());
    if (thread->isRoom) {
        const auto [label, badge] = host_.executingBot(*thread);
        m.botLabel = label;
        m.botBadge = badge;
    }
    auto editing = rooms_.store().edit(thread, [&](ChatThread& t) { t.messages.append(m); });
    co_await std::move(editing);
}

void BgJobWatcher::markLive(const ChatThread& thread, const BgJob& job) {
    const ChatAppCore* core = rooms_.core();
    const QString email = core ? core->email().trimmed() : QString();
    if (!thread.isRoom || email.isEmpty()) return;
    if (rooms_.isGuestRoom(thread.id)) {
        tasks_.start(sendJobBeat(rooms_.thread(thread.id), job, job.running()));
        return;
    }
    AiLiveNote note;
    note.roomId = thread.id;
    note.email = email;
    note.live = job.running();
    note.vid = core->vid().value_or(0);
    note.device = core->hostname();
    note.label = job.label;
    note.tag = job.id;
    note.background = true;
    host_.noteAiLive(note);
}

QCoro::Task<> BgJobWatcher::sendJobBeat(ThreadPtr thread, BgJob job, bool live) {
    if (!thread) co_return;
    const ChatAppCore* core = rooms_.core();
    room_api::BotReply beat;
    beat.id = thread->id;
    beat.beat = true;
    beat.email = core ? core->email().trimmed() : QString();
    beat.lvid = core ? core->vid().value_or(0) : 0;
    beat.dev = core ? core->hostname() : QString();
    beat.job = job.id;
    beat.jobLabel = job.label;
    beat.live = live;
    const room_api::HostRequest request = beat.toRequest();
    try {
        auto threadCallTask =
            rooms_.roomCall(thread->id, request.methodText(), request.target(), request.body);
        co_await std::move(threadCallTask);
    } catch (const std::exception& e) {
        rooms_.log(QStringLiteral("§6bf.2 job beat failed room=") + thread->id +
                   QStringLiteral(" job=") + job.id + QStringLiteral(": ") + bgErrorText(e));
    }
}

QCoro::Task<> BgJobWatcher::bgJobTick() {
    if (running_ || rooms_.isClient()) co_return;
    running_ = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{running_};
    try {
        loadBgJobs();
        const QString dir = rooms_.storeDir();
        const QList<BgJob> jobs = store_.scan(dir, rooms_.now());
        for (const BgJob& job : jobs) {
            ThreadPtr thread = rooms_.thread(job.thread);
            if (!thread) continue;
            BgJobWatch& w = watch_[job.id];
            markLive(*thread, job);
            if (!w.start) {
                w.start = true;
                co_await postBotMessage(thread, bgStartText(job));
                co_await saveBgJobs();
            }
            if (job.running()) continue;
            if (!watch_[job.id].done) {
                watch_[job.id].done = true;
                co_await postBotMessage(thread, bgDoneText(job, rooms_.now()));
                co_await saveBgJobs();
            }
            if (!watch_[job.id].follow && !rooms_.isBusy(thread->id)) {
                watch_[job.id].follow = true;
                co_await saveBgJobs();
                co_await bgFollowUpTurn(thread, job);
            }
        }
        BgJobStore::sweep(dir, rooms_.now());
    } catch (const std::exception& e) {
        rooms_.log(QStringLiteral("bgJob tick: ") + bgErrorText(e));
    }
}

QCoro::Task<> BgJobWatcher::bgFollowUpTurn(ThreadPtr thread, BgJob job) {
    const QString id = thread->id;
    const qsizetype count = thread->messages.size();
    const qint64 since = rooms_.now();
    const qint64 ticket = rooms_.turnLedger().enter(id);
    rooms_.told();
    try {
        auto runFollowUpTurnTask = host_.runFollowUpTurn(thread, bgFollowUpInput(job));
        co_await std::move(runFollowUpTurnTask);
    } catch (const std::exception& e) {
        rooms_.log(QStringLiteral("bgJob follow-up turn FAILED: ") + bgErrorText(e));
    }
    rooms_.turnLedger().leave(id, ticket);
    rooms_.finishTurn(id);
    rooms_.told();

    const auto exchange = host_.pendingRoomOrderFor(id);
    if (!exchange) co_return;
    ThreadPtr now = rooms_.thread(id);
    if (!now) co_return;
    const QString text = host_.lastPlainAssistantText(*now, count);
    co_await host_.postRoomOrderReply(*exchange, now, text, !hasLiveBgJob(id, since));
}

bool BgJobWatcher::hasLiveBgJob(const QString& threadId, qint64 since) {
    for (const BgJob& job : store_.scan(rooms_.storeDir(), rooms_.now()))
        if (job.thread == threadId && job.running() && job.startedAt >= since) return true;
    return false;
}

QCoro::Task<> BgJobWatcher::noteDetachedJobs(QString threadId) {
    ThreadPtr thread = rooms_.thread(threadId);
    if (!thread) co_return;
    const QStringList labels = BgJobStore::runningLabels(rooms_.storeDir(), threadId);
    if (labels.isEmpty()) co_return;
    const ChatMessage note(ChatRole::system, bgDetachedNote(labels), rooms_.now());
    auto editing = rooms_.store().edit(thread, [&](ChatThread& t) { t.messages.append(note); });
    co_await std::move(editing);
}

}  // namespace vq::app
