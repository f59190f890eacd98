#include "ai/jobs/bg_job_watch.h"

#include <QFile>
#include <QUrl>

#include "ai/jobs/job_state_file.h"
#include "chat/chat_service.h"
#include "chat/store_files.h"
#include "util/app_time.h"

namespace vq::app {

namespace {

constexpr qint64 kBgTickMs = 5000;

QString bgErrorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

}  // namespace

BgJobWatcher::BgJobWatcher(AppTime& time, ChatService& service, JobsHost& host, Options options)
    : time_(time),
      service_(service),
      host_(host),
      opt_(std::move(options)),
      store_(opt_.probe),
      tasks_(QStringLiteral("bg jobs"), time, [&service](const QString& l) { service.log(l); }) {}

BgJobWatcher::~BgJobWatcher() {
    timer_.reset();
    tasks_.drain(TaskScope::kDrainLimit);
}

QString BgJobWatcher::_bgJobsFile() const {
    return service_._dir() + QStringLiteral("/bg_jobs_state.json");
}

void BgJobWatcher::_startBgJobWatch() {
    if (timer_) return;
    BgJobStore::installLaunchers(service_._dir(), opt_.jobLimitSecs);
    timer_ = time_.every(kBgTickMs, this, [this] { tasks_.start(_bgJobTick()); });
}

void BgJobWatcher::_loadBgJobs() {
    // Another account's store holds other jobs and a state file of its own.
    const QString file = _bgJobsFile();
    if (loaded_ && file == loadedFrom_) return;
    loaded_ = true;
    loadedFrom_ = file;
    watch_ = readWatchMap<BgJobWatch>(file);
}

QCoro::Task<> BgJobWatcher::_saveBgJobs() {
    if (loaded_) co_await writeWatchMap(loadedFrom_, watch_, time_);
}

void BgJobWatcher::_postBotMessage(ChatThread& thread, const QString& text) {
    ChatMessage m(ChatRole::assistant, text, service_._now());
    if (thread.isRoom) {
        const auto [label, badge] = host_.executingBot(thread);
        m.botLabel = label;
        m.botBadge = badge;
    }
    thread.messages.append(std::move(m));
    service_._bump(thread);
}

void BgJobWatcher::markLive(const ChatThread& thread, const BgJob& job) {
    const ChatAppCore* core = service_.appCore();
    const QString email = core ? core->email().trimmed() : QString();
    if (!thread.isRoom || email.isEmpty()) return;
    if (service_._guestBinding(thread.id)) {
        tasks_.start(_sendJobBeat(service_.findThread(thread.id), job, job.running()));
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

QCoro::Task<> BgJobWatcher::_sendJobBeat(ThreadPtr thread, BgJob job, bool live) {
    if (!thread) co_return;
    const ChatAppCore* core = service_.appCore();
    Json body;
    body["email"] = (core ? core->email().trimmed() : QString()).toStdString();
    body["lvid"] = core ? core->vid().value_or(0) : 0;
    body["dev"] = (core ? core->hostname() : QString()).toStdString();
    body["job"] = job.id.toStdString();
    body["jobLabel"] = job.label.toStdString();
    body["live"] = live;
    const QString path =
        QStringLiteral("/botreply?id=") + QString::fromLatin1(QUrl::toPercentEncoding(thread->id));
    try {
        auto threadCallTask = service_._threadCall(thread->id, QStringLiteral("POST"), path, body);
        co_await std::move(threadCallTask);
    } catch (const std::exception& e) {
        service_.log(QStringLiteral("§6bf.2 job beat failed room=") + thread->id +
                     QStringLiteral(" job=") + job.id + QStringLiteral(": ") + bgErrorText(e));
    }
}

QCoro::Task<> BgJobWatcher::_bgJobTick() {
    if (running_ || service_.isClient()) co_return;
    running_ = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{running_};
    try {
        _loadBgJobs();
        const QString dir = service_._dir();
        const QList<BgJob> jobs = store_.scan(dir, service_._now());
        for (const BgJob& job : jobs) {
            ThreadPtr thread = service_.findThread(job.thread);
            if (!thread) continue;
            BgJobWatch& w = watch_[job.id];
            markLive(*thread, job);
            if (!w.start) {
                w.start = true;
                _postBotMessage(*thread, bgStartText(job));
                co_await service_._persist(thread);
                co_await _saveBgJobs();
            }
            if (job.running()) continue;
            if (!watch_[job.id].done) {
                watch_[job.id].done = true;
                _postBotMessage(*thread, bgDoneText(job, service_._now()));
                co_await service_._persist(thread);
                co_await _saveBgJobs();
            }
            if (!watch_[job.id].follow && !service_.isThreadBusy(thread->id)) {
                watch_[job.id].follow = true;
                co_await _saveBgJobs();
                co_await _bgFollowUpTurn(thread, job);
            }
        }
        BgJobStore::sweep(dir, service_._now());
    } catch (const std::exception& e) {
        service_.log(QStringLiteral("bgJob tick: ") + bgErrorText(e));
    }
}

QCoro::Task<> BgJobWatcher::_bgFollowUpTurn(ThreadPtr thread, BgJob job) {
    const QString id = thread->id;
    const qsizetype count = thread->messages.size();
    const qint64 since = service_._now();
    const qint64 ticket = service_.turnLedger().enter(id);
    emit service_.changed();
    try {
        auto runFollowUpTurnTask = host_.runFollowUpTurn(thread, bgFollowUpInput(job));
        co_await std::move(runFollowUpTurnTask);
    } catch (const std::exception& e) {
        service_.log(QStringLiteral("bgJob follow-up turn FAILED: ") + bgErrorText(e));
    }
    service_.turnLedger().leave(id, ticket);
    service_._finishTurn(id);
    emit service_.changed();

    const auto exchange = host_.pendingRoomOrderFor(id);
    if (!exchange) co_return;
    ThreadPtr now = service_.findThread(id);
    if (!now) co_return;
    const QString text = host_.lastPlainAssistantText(*now, count);
    co_await host_.postRoomOrderReply(*exchange, now, text, !_hasLiveBgJob(id, since));
}

bool BgJobWatcher::_hasLiveBgJob(const QString& threadId, qint64 since) {
    for (const BgJob& job : store_.scan(service_._dir(), service_._now()))
        if (job.thread == threadId && job.running() && job.startedAt >= since) return true;
    return false;
}

QCoro::Task<> BgJobWatcher::_noteDetachedJobs(QString threadId) {
    ThreadPtr thread = service_.findThread(threadId);
    if (!thread) co_return;
    const QStringList labels = BgJobStore::runningLabels(service_._dir(), threadId);
    if (labels.isEmpty()) co_return;
    thread->messages.append(ChatMessage(ChatRole::system, bgDetachedNote(labels), service_._now()));
    service_._bump(*thread);
    co_await service_._persist(thread);
}

}  // namespace vq::app
