#pragma once
// MeetingRecorder: records a meeting from the microphone as 16 kHz mono speech, for up
// to 12 hours, in parts of one hour of recorded time. Each finished part goes to the
// chat at once (onSegment); stop returns the last one.
//
//   idle ──start ok──▶ recording ⇄ paused ──stop / cancel / 12 h / failed rotation──▶ idle
//
// Modes, chosen at start: encoder (ffmpeg found: raw PCM piped into an ffmpeg per part,
// AAC in fragmented MP4; a new part starts with the last 3 s of the one before), native
// AAC (the capture offers AAC-LC), WAV (neither; parts are converted to M4A when ffmpeg
// is there by the time they are handed on).
//
// A rotation hands a part on only after its encoder has ended (at most 120 s, then it is
// killed), so the chat never gets a part whose last fragment is still being written.
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ai/recorder/audio_capture.h"
#include "util/signal_wait.h"

namespace vq::app {

class AppTime;
class AppTimer;

enum class MicStartResult { ok, denied, noDevice, engineError };

class MeetingRecorder : public QObject {
    Q_OBJECT
  public:
    struct Options {
        // The application directory; the recordings go to "vq_recordings" in it.
        QString supportDir;
        // Makes the capture component on first use.
        std::function<std::unique_ptr<AudioCapture>()> makeCapture;
        // Finds the encoder; the default looks where speech-to-text tools live.
        std::function<std::optional<QString>()> findEncoder;
        // The debug lines (the app log).
        std::function<void(const QString&)> log;
    };
    static constexpr qint64 kHourMs = 3600'000;
    static constexpr qint64 kMaxDurationMs = 12 * kHourMs;
    static constexpr int kMaxParts = 12;
    static constexpr qint64 kRollingBytes = 96'000;
    static constexpr qint64 kEncoderWaitMs = 120'000;

    MeetingRecorder(AppTime& time, Options options, QObject* parent = nullptr);
    ~MeetingRecorder() override;

    QCoro::Task<MicStartResult> start();
    QCoro::Task<> pause();
    QCoro::Task<> resume();
    QCoro::Task<std::optional<QString>> stop();
    QCoro::Task<> cancel();
    QCoro::Task<bool> hasPermission();

    bool active() const { return active_; }
    bool paused() const { return paused_; }
    qint64 elapsedMs() const;
    int part() const { return part_; }
    int rawLevel() const { return rawLevel_; }
    double level() const;
    static qint64 maxDurationMs() { return kMaxDurationMs; }
    QString directory() const { return dir_; }
    QString baseName() const { return base_; }
    std::optional<QString> currentPath() const { return current_; }
    bool encoderMode() const { return encoder_ != nullptr; }
    // A rotation or stop is under way.
    bool busy() const { return busy_; }

    // Receives every finished part but the last: file, part number.
    std::function<void(const QString&, int)> onSegment;

    static MicStartResult classifyStartError(const QString& error);

  signals:
    void changed();

  private:
    QString segmentPath(int n, const QString& ext = QStringLiteral("m4a")) const;
    // The 1 s tick.
    void tickDesktop();
    QCoro::Task<MicStartResult> startDesktop();
    QCoro::Task<> startPcmToFfmpeg();
    QProcess* spawnFfmpeg(const QString& output);
    void onChunk(const QByteArray& chunk);
    QCoro::Task<> rotateDesktop();
    QCoro::Task<> rotateSteps();
    void setBusy(bool busy);
    QCoro::Task<> handOff(QString path, int partNo);
    QCoro::Task<QString> transcodeToM4a(QString file);
    QCoro::Task<std::optional<QString>> stopDesktop();
    // Closes the encoder's input and waits for its exit (at most 120 s, then kill);
    // its exit code, -1 when killed.
    QCoro::Task<int> finishEncoder(QProcess* proc);
    void startTicking();
    void log(const QString& line) const;
    void notify() { emit changed(); }
    // Stopwatch.
    void watchStart();
    void watchStop();

    AppTime& time_;
    Options opt_;
    std::unique_ptr<AudioCapture> capture_;
    bool active_ = false;
    bool paused_ = false;
    bool busy_ = false;
    AnyOf idle_;  // fires when a rotation or stop has ended
    int part_ = 1;
    qint64 partStartMs_ = 0;
    int rawLevel_ = 0;
    QString dir_;
    QString base_;
    std::optional<QString> current_;
    std::optional<QString> encoderPath_;
    QProcess* encoder_ = nullptr;
    bool streaming_ = false;
    QList<QByteArray> rolling_;
    qint64 rollingBytes_ = 0;
    std::unique_ptr<AppTimer> tick_;
    // Stopwatch: time counted before the current run, and the run's start (or none).
    qint64 watchBaseMs_ = 0;
    std::optional<qint64> watchRunSince_;
};

}  // namespace vq::app
