#include "ai/recorder/meeting_recorder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <cmath>

#include "ai/stt/stt_engine.h"
#include "util/app_time.h"
#include "util/signal_wait.h"

namespace vq::app {

namespace {

constexpr int kRate = 16000;
constexpr int kChannels = 1;

bool endsWithWav(const QString& path) {
    return path.endsWith(QStringLiteral(".wav"), Qt::CaseInsensitive);
}

QString recorderError(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

}  // namespace

MeetingRecorder::MeetingRecorder(AppTime& time, Options options, QObject* parent)
    : QObject(parent), time_(time), opt_(std::move(options)) {
    if (!opt_.findEncoder) opt_.findEncoder = [] { return findFfmpeg(); };
}

MeetingRecorder::~MeetingRecorder() {
    tick_.reset();
    if (encoder_) {
        encoder_->kill();
        encoder_->waitForFinished(2000);
    }
}

void MeetingRecorder::log(const QString& line) const {
    if (opt_.log) opt_.log(line);
}

// ---- state

qint64 MeetingRecorder::elapsedMs() const {
    return watchBaseMs_ + (watchRunSince_ ? time_.monotonicMs() - *watchRunSince_ : 0);
}

void MeetingRecorder::watchStart() {
    if (!watchRunSince_) watchRunSince_ = time_.monotonicMs();
}

void MeetingRecorder::watchStop() {
    watchBaseMs_ = elapsedMs();
    watchRunSince_.reset();
}

double MeetingRecorder::level() const {
    return std::clamp(rawLevel_ / 12000.0, 0.0, 1.0);
}

QString MeetingRecorder::segmentPath(int n, const QString& ext) const {
    return dir_ + u'/' + base_ + QStringLiteral("_p") +
           QStringLiteral("%1").arg(n, 2, 10, QChar(u'0')) + u'.' + ext;
}

MicStartResult MeetingRecorder::classifyStartError(const QString& error) {
    const QString e = error.toLower();
    for (const char* s : {"no device", "no such device", "device not found", "not found",
                          "device_invalidated", "no input"})
        if (e.contains(QLatin1String(s))) return MicStartResult::noDevice;
    return MicStartResult::denied;
}

// ---- start

QCoro::Task<bool> MeetingRecorder::hasPermission() {
    if (!capture_ && opt_.makeCapture) capture_ = opt_.makeCapture();
    if (!capture_) co_return false;
    co_return co_await capture_->hasPermission();
}

QCoro::Task<MicStartResult> MeetingRecorder::start() {
    if (active_ || busy_) co_return MicStartResult::engineError;
    if (!co_await hasPermission() && !co_await hasPermission()) co_return MicStartResult::denied;
    if (active_ || busy_) co_return MicStartResult::engineError;
    dir_ = (opt_.supportDir.isEmpty() ? QDir::currentPath() : opt_.supportDir) +
           QStringLiteral("/vq_recordings");
    QDir().mkpath(dir_);
    base_ = QStringLiteral("회의녹음_") +
            QDateTime::fromMSecsSinceEpoch(time_.nowMs()).toString(QStringLiteral("yyMMdd-HHmmss"));
    part_ = 1;
    partStartMs_ = 0;
    rolling_.clear();
    rollingBytes_ = 0;
    const MicStartResult r = co_await startDesktop();
    if (r != MicStartResult::ok) co_return r;
    active_ = true;
    paused_ = false;
    startTicking();
    notify();
    co_return MicStartResult::ok;
}

QCoro::Task<MicStartResult> MeetingRecorder::startDesktop() {
    try {
        if (!capture_ && opt_.makeCapture) capture_ = opt_.makeCapture();
        if (!capture_) throw std::runtime_error("no input: no audio capture");
        try {
            if (capture_->inputDevices().isEmpty()) co_return MicStartResult::noDevice;
        } catch (const std::exception& e) {
            // A listing that fails says nothing about the devices: try to record.
            log(QStringLiteral("meeting record: the input devices do not list: ") +
                QString::fromUtf8(e.what()));
        }
        encoderPath_ = opt_.findEncoder();
        if (encoderPath_) {
            co_await startPcmToFfmpeg();
        } else if (capture_->aacLcAvailable()) {
            const QString path = segmentPath(1);
            co_await capture_->startFile(path, AudioCapture::Encoder::aacLc, 32000, kRate,
                                         kChannels);
            current_ = path;
        } else {
            log(QStringLiteral("meeting record: no OS AAC encoder and no ffmpeg, capturing wav"));
            const QString path = segmentPath(1, QStringLiteral("wav"));
            co_await capture_->startFile(path, AudioCapture::Encoder::wav, 128000, kRate,
                                         kChannels);
            current_ = path;
        }
        watchBaseMs_ = 0;
        watchRunSince_.reset();
        watchStart();
        co_return MicStartResult::ok;
    } catch (const std::exception& e) {
        log(QStringLiteral("meeting record start failed: ") + recorderError(e));
        current_.reset();
        co_return classifyStartError(recorderError(e));
    }
}

QProcess* MeetingRecorder::spawnFfmpeg(const QString& output) {
    auto* proc = new QProcess(this);
    proc->setProcessChannelMode(QProcess::SeparateChannels);
    connect(proc, &QProcess::readyReadStandardError, this, [this, proc] {
        const QString piece = QString::fromUtf8(proc->readAllStandardError()).trimmed();
        if (!piece.isEmpty()) log(QStringLiteral("meeting record ffmpeg: ") + piece);
    });
    connect(proc, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::WriteError)
            log(QStringLiteral("meeting record ffmpeg stdin: write failed"));
    });
    proc->start(*encoderPath_, {"-y",
                                "-hide_banner",
                                "-loglevel",
                                "error",
                                "-f",
                                "s16le",
                                "-ar",
                                "16000",
                                "-ac",
                                "1",
                                "-i",
                                "pipe:0",
                                "-c:a",
                                "aac",
                                "-b:a",
                                "32k",
                                "-movflags",
                                "+empty_moov+default_base_moof",
                                "-frag_duration",
                                "10000000",
                                output});
    if (!proc->waitForStarted(10000)) {
        const QString why = proc->errorString();
        proc->deleteLater();
        throw std::runtime_error(("encoder did not start: " + why).toStdString());
    }
    return proc;
}

QCoro::Task<> MeetingRecorder::startPcmToFfmpeg() {
    const QString path = segmentPath(1);
    QProcess* proc = spawnFfmpeg(path);
    try {
        // The callbacks and the task are named: g++ 12 destroys temporaries of an awaited
        // call's arguments twice.
        AudioCapture::ChunkFn chunks = [this](const QByteArray& c) { onChunk(c); };
        AudioCapture::ErrorFn failures = [this](const QString& e) {
            log(QStringLiteral("meeting record pcm stream: ") + e);
        };
        auto started = capture_->startStream(kRate, kChannels, std::move(chunks), failures);
        co_await std::move(started);
    } catch (...) {
        proc->kill();
        proc->waitForFinished(2000);
        proc->deleteLater();
        throw;
    }
    encoder_ = proc;
    streaming_ = true;
    current_ = path;
}

void MeetingRecorder::onChunk(const QByteArray& chunk) {
    if (!streaming_ || chunk.isEmpty()) return;
    if (encoder_ && encoder_->state() == QProcess::Running) encoder_->write(chunk);
    rolling_.append(chunk);
    rollingBytes_ += chunk.size();
    while (rolling_.size() > 1 && rollingBytes_ - rolling_.first().size() >= kRollingBytes) {
        rollingBytes_ -= rolling_.first().size();
        rolling_.removeFirst();
    }
}

// ---- pause, resume

QCoro::Task<> MeetingRecorder::pause() {
    if (!active_ || paused_) co_return;
    try {
        co_await capture_->pause();
    } catch (const std::exception& e) {
        log(QStringLiteral("meeting record pause failed: ") + recorderError(e));
    }
    paused_ = true;
    watchStop();
    notify();
}

QCoro::Task<> MeetingRecorder::resume() {
    if (!active_ || !paused_) co_return;
    try {
        co_await capture_->resume();
    } catch (const std::exception& e) {
        log(QStringLiteral("meeting record resume failed: ") + recorderError(e));
    }
    paused_ = false;
    watchStart();
    notify();
}

// ---- the tick and rotation

void MeetingRecorder::startTicking() {
    tick_.reset();
    tick_ = time_.every(1000, this, [this] { tickDesktop(); });
}

void MeetingRecorder::tickDesktop() {
    if (!active_) return;
    const qint64 elapsed = elapsedMs();
    if (!paused_ && capture_) {
        if (const auto read = capture_->amplitudeDb()) {
            double db = std::isnan(*read) ? -60.0 : *read;
            db = std::clamp(db, -60.0, 0.0);
            rawLevel_ = int(std::lround(std::pow(10.0, db / 20.0) * 12000.0));
        }
    }
    if (busy_) {
        notify();
        return;
    }
    if (!paused_ && part_ < kMaxParts && elapsed - partStartMs_ >= kHourMs) {
        QCoro::connect(rotateDesktop(), this, [] {});
        return;
    }
    if (elapsed >= kMaxDurationMs) {
        QCoro::connect(stop(), this, [](const std::optional<QString>&) {});
        return;
    }
    notify();
}

QCoro::Task<int> MeetingRecorder::finishEncoder(QProcess* proc) {
    if (!proc) co_return -1;
    proc->closeWriteChannel();
    if (proc->state() != QProcess::NotRunning) {
        AnyOf any;
        connect(proc, &QProcess::finished, &any, &AnyOf::fired);
        const auto limit = time_.after(kEncoderWaitMs, &any, [&any] { emit any.fired(); });
        co_await waitAny(&any, std::chrono::hours(24));
    }
    int code = -1;
    if (proc->state() != QProcess::NotRunning) {
        proc->kill();
        proc->waitForFinished(5000);
    } else if (proc->exitStatus() == QProcess::NormalExit) {
        code = proc->exitCode();
    }
    // What it still said.
    const QString rest = QString::fromUtf8(proc->readAllStandardError()).trimmed();
    if (!rest.isEmpty()) log(QStringLiteral("meeting record ffmpeg: ") + rest);
    proc->deleteLater();
    co_return code;
}

QCoro::Task<> MeetingRecorder::rotateDesktop() {
    busy_ = true;
    std::optional<QString> failure;
    try {
        co_await rotateSteps();
    } catch (const std::exception& e) {
        failure = recorderError(e);
    }
    setBusy(false);
    if (failure) {
        log(QStringLiteral("meeting record: segment rollover failed: ") + *failure);
        co_await stop();
    }
}

QCoro::Task<> MeetingRecorder::rotateSteps() {
    const std::optional<QString> previous = current_;
    const int n = part_;
    QProcess* old = nullptr;
    if (encoder_ && encoderPath_) {
        const QString next = segmentPath(n + 1);
        QProcess* proc = spawnFfmpeg(next);
        for (const QByteArray& c : rolling_) proc->write(c);
        old = encoder_;
        encoder_ = proc;
        current_ = next;
    } else {
        const bool wav = previous && endsWithWav(*previous);
        co_await capture_->stop();
        const QString next = segmentPath(n + 1, wav ? QStringLiteral("wav") : "m4a");
        co_await capture_->startFile(
            next, wav ? AudioCapture::Encoder::wav : AudioCapture::Encoder::aacLc, 32000, kRate,
            kChannels);
        current_ = next;
    }
    part_ = n + 1;
    partStartMs_ = elapsedMs();
    notify();
    // The part is whole only once its encoder has written its last fragment.
    if (old) {
        const int code = co_await finishEncoder(old);
        if (code != 0) log(QStringLiteral("meeting record: ffmpeg exit ") + QString::number(code));
    }
    if (previous) co_await handOff(*previous, n);
}

void MeetingRecorder::setBusy(bool busy) {
    busy_ = busy;
    if (!busy) emit idle_.fired();
}

QCoro::Task<> MeetingRecorder::handOff(QString path, int partNo) {
    try {
        if (!QFileInfo::exists(path)) co_return;
        QString file = path;
        if (endsWithWav(file)) file = co_await transcodeToM4a(file);
        if (onSegment) onSegment(file, partNo);
    } catch (const std::exception& e) {
        log(QStringLiteral("meeting record: segment hand-off failed: ") + recorderError(e));
    }
}

QCoro::Task<QString> MeetingRecorder::transcodeToM4a(QString file) {
    const auto ffmpeg = opt_.findEncoder();
    if (!ffmpeg) {
        log(QStringLiteral("meeting record: ffmpeg not installed, keeping wav ") + file);
        co_return file;
    }
    const QString out = file.left(file.size() - 4) + QStringLiteral(".m4a");
    try {
        QProcess proc;
        proc.start(*ffmpeg, {"-y", "-hide_banner", "-loglevel", "error", "-i", file, "-ac", "1",
                             "-ar", "16000", "-c:a", "aac", "-b:a", "32k", out});
        proc.closeWriteChannel();
        if (proc.waitForStarted(10000)) {
            AnyOf any;
            connect(&proc, &QProcess::finished, &any, &AnyOf::fired);
            if (proc.state() != QProcess::NotRunning) co_await waitAny(&any, std::chrono::hours(1));
        }
        const int code = proc.state() == QProcess::NotRunning &&
                                 proc.exitStatus() == QProcess::NormalExit &&
                                 proc.error() != QProcess::FailedToStart
                             ? proc.exitCode()
                             : -1;
        if (code == 0 && QFileInfo(out).size() > 0) {
            QFile::remove(file);
            co_return out;
        }
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(2000);
        }
        log(QStringLiteral("meeting record: ffmpeg exit ") + QString::number(code) +
            QStringLiteral(": ") + QString::fromUtf8(proc.readAllStandardError()));
    } catch (const std::exception& e) {
        log(QStringLiteral("meeting record: transcode failed: ") + recorderError(e));
    }
    if (QFile::exists(out)) QFile::remove(out);
    co_return file;
}

// ---- stop, cancel

QCoro::Task<std::optional<QString>> MeetingRecorder::stopDesktop() {
    std::optional<QString> answer;
    try {
        if (capture_) answer = co_await capture_->stop();
    } catch (const std::exception& e) {
        log(QStringLiteral("meeting record stop: ") + recorderError(e));
    }
    if (encoder_) {
        QProcess* proc = encoder_;
        encoder_ = nullptr;
        streaming_ = false;
        co_await capture_->cancelStream();
        const int code = co_await finishEncoder(proc);
        if (code != 0) log(QStringLiteral("meeting record: ffmpeg exit ") + QString::number(code));
        co_return std::optional<QString>(current_);
    }
    if (answer) co_return answer;
    co_return std::optional<QString>(current_);
}

QCoro::Task<std::optional<QString>> MeetingRecorder::stop() {
    // A stop asked for during a rotation waits for it.
    while (active_ && busy_) co_await waitAny(&idle_, std::chrono::hours(24));
    if (!active_) co_return std::nullopt;
    busy_ = true;
    const std::optional<QString> path = co_await stopDesktop();
    watchStop();
    current_.reset();
    tick_.reset();
    active_ = false;
    paused_ = false;
    setBusy(false);
    rawLevel_ = 0;
    rolling_.clear();
    rollingBytes_ = 0;
    notify();
    if (!path || !QFileInfo::exists(*path)) co_return std::nullopt;
    if (endsWithWav(*path)) {
        const QString m4a = co_await transcodeToM4a(*path);
        notify();
        co_return m4a;
    }
    co_return path;
}

QCoro::Task<> MeetingRecorder::cancel() {
    const auto file = co_await stop();
    if (file) QFile::remove(*file);
}

}  // namespace vq::app
