// The meeting recorder with real ffmpeg (and ffprobe to read what it wrote), a capture
// that hands out a tone's PCM when the test says, and the manual clock.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "ai/recorder/meeting_recorder.h"
#include "ai/recorder/qt_audio_capture.h"
#include "qt_testutil.h"
#include "util/app_time.h"
#include "util/u8.h"

namespace vq::app {
namespace {

using vq::test::qtRun;
using vq::test::qtWaitFor;

// `secs` of a 440 Hz tone, 16 kHz mono 16-bit.
QByteArray tone(double secs) {
    const int n = int(secs * 16000);
    QByteArray pcm(n * 2, '\0');
    for (int i = 0; i < n; ++i)
        qToLittleEndian<qint16>(qint16(8000 * std::sin(2 * M_PI * 440 * i / 16000.0)),
                                pcm.data() + 2 * i);
    return pcm;
}

// Hands out PCM only when the test feeds it, apart from the clock.
class FileAudioCapture final : public AudioCapture {
  public:
    QStringList devices{QStringLiteral("test input")};
    bool permission = true;
    int permissionAsks = 0;
    bool aac = false;
    std::optional<QString> failStart;
    std::optional<double> db = -20.0;
    bool isPaused = false;

    QCoro::Task<bool> hasPermission() override {
        ++permissionAsks;
        co_return permission;
    }
    QStringList inputDevices() override { return devices; }
    bool aacLcAvailable() override { return aac; }
    QCoro::Task<> startFile(QString path, Encoder encoder, int bitRate, int rate,
                            int channels) override {
        if (failStart) throw std::runtime_error(failStart->toStdString());
        EXPECT_EQ(encoder, Encoder::wav);
        bitRates << bitRate;
        wav = std::make_unique<WavWriter>(path, rate, channels);
        if (!wav->open()) throw std::runtime_error("cannot open");
        co_return;
    }
    QCoro::Task<> startStream(int, int, ChunkFn chunk, ErrorFn) override {
        if (failStart) throw std::runtime_error(failStart->toStdString());
        onChunk = std::move(chunk);
        co_return;
    }
    QCoro::Task<> cancelStream() override {
        onChunk = nullptr;
        co_return;
    }
    QCoro::Task<> pause() override {
        isPaused = true;
        co_return;
    }
    QCoro::Task<> resume() override {
        isPaused = false;
        co_return;
    }
    QCoro::Task<std::optional<QString>> stop() override {
        std::optional<QString> path;
        if (wav) path = wav->close();
        wav.reset();
        co_return path;
    }
    std::optional<double> amplitudeDb() override { return db; }

    // Feeds `secs` of tone in 0.1 s chunks.
    void feed(double secs) {
        const QByteArray pcm = tone(secs);
        for (qsizetype at = 0; at < pcm.size(); at += 3200) {
            const QByteArray c = pcm.mid(at, 3200);
            if (onChunk) onChunk(c);
            if (wav) wav->write(c);
        }
    }

    ChunkFn onChunk;
    std::unique_ptr<WavWriter> wav;
    QList<int> bitRates;
};

struct Probe {
    QString codec;
    int rate = 0;
    int channels = 0;
    double duration = 0;
};

std::optional<Probe> ffprobe(const QString& file) {
    QProcess p;
    p.start(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                        "stream=codec_name,sample_rate,channels:format=duration",
                                        "-of", "default=noprint_wrappers=1", file});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return std::nullopt;
    Probe r;
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n')) {
        const QString k = line.section(u'=', 0, 0), v = line.section(u'=', 1);
        if (k == "codec_name") r.codec = v;
        if (k == "sample_rate") r.rate = v.toInt();
        if (k == "channels") r.channels = v.toInt();
        if (k == "duration") r.duration = v.toDouble();
    }
    return r;
}

// Sets an environment variable for one scope.
struct Env {
    Env(const char* n, const QByteArray& v)
        : name(n), old(qgetenv(n)), had(qEnvironmentVariableIsSet(n)) {
        qputenv(name, v);
    }
    ~Env() {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }
    const char* name;
    QByteArray old;
    bool had;
};

class Recorder : public ::testing::Test {
  protected:
    Recorder() : home("HOME", tmp.path().toUtf8()) {
        // 2025-03-14 09:30:05 local time.
        time.setWallMs(QDateTime(QDate(2025, 3, 14), QTime(9, 30, 5)).toMSecsSinceEpoch());
        MeetingRecorder::Options o;
        o.supportDir = tmp.path();
        o.makeCapture = [this] {
            auto c = std::make_unique<FileAudioCapture>();
            capture = c.get();
            if (configure) configure(*c);
            return c;
        };
        o.log = [this](const QString& l) { lines << l; };
        rec = std::make_unique<MeetingRecorder>(time, o);
        rec->onSegment = [this](const QString& f, int n) {
            segments << QStringLiteral("%1:%2").arg(QFileInfo(f).fileName()).arg(n);
            // The part is whole when it arrives: its encoder has ended.
            if (f.endsWith(".m4a")) probes << ffprobe(f);
        };
    }
    ~Recorder() override {
        if (rec->active()) qtRun(rec->stop());
    }
    void start() { ASSERT_EQ(*qtRun(rec->start()), MicStartResult::ok); }
    // One hour of recorded time, then the rotation's end.
    void hour() {
        time.advance(MeetingRecorder::kHourMs);
        ASSERT_TRUE(qtWaitFor([&] { return !rec->busy(); }, 120000));
    }
    QString path(const char* name) { return tmp.path() + "/vq_recordings/" + u8(name); }

    QTemporaryDir tmp;
    Env home;
    ManualAppTime time;
    FileAudioCapture* capture = nullptr;
    std::function<void(FileAudioCapture&)> configure;
    std::unique_ptr<MeetingRecorder> rec;
    QStringList lines;
    QStringList segments;
    QList<std::optional<Probe>> probes;
};

TEST_F(Recorder, EncoderPartsOfOneHourWithThreeSecondsOfOverlap) {
    start();
    EXPECT_TRUE(rec->encoderMode());
    EXPECT_EQ(rec->currentPath(), path("회의녹음_250314-093005_p01.m4a"));
    capture->feed(4.0);
    time.advance(MeetingRecorder::kHourMs - 1000);
    EXPECT_EQ(rec->part(), 1);
    EXPECT_TRUE(segments.isEmpty());
    time.advance(1000);
    EXPECT_EQ(rec->part(), 2);
    ASSERT_TRUE(qtWaitFor([&] { return !segments.isEmpty(); }, 120000));
    EXPECT_EQ(segments, QStringList{u8("회의녹음_250314-093005_p01.m4a:1")});
    ASSERT_EQ(probes.size(), 1);
    ASSERT_TRUE(probes[0]);
    EXPECT_EQ(probes[0]->codec, "aac");
    EXPECT_EQ(probes[0]->rate, 16000);
    EXPECT_EQ(probes[0]->channels, 1);
    EXPECT_NEAR(probes[0]->duration, 4.0, 0.3);

    capture->feed(2.0);
    const auto last = qtRun(rec->stop(), 120000);
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(**last, path("회의녹음_250314-093005_p02.m4a"));
    const auto p2 = ffprobe(**last);
    ASSERT_TRUE(p2);
    EXPECT_EQ(p2->codec, "aac");
    EXPECT_EQ(p2->rate, 16000);
    EXPECT_EQ(p2->channels, 1);
    EXPECT_NEAR(p2->duration, 2.0 + 3.0, 0.35) << "p02 starts with the last 3 s of p01";
    EXPECT_EQ(segments.size(), 1) << "the last part is returned, not handed on";
    EXPECT_FALSE(rec->active());
    EXPECT_EQ(rec->rawLevel(), 0);
}

TEST_F(Recorder, PauseIsNotCountedAndTwelveHoursStopWithPartTwelve) {
    start();
    capture->feed(1.0);
    time.advance(30 * 60'000);
    qtRun(rec->pause());
    EXPECT_TRUE(capture->isPaused);
    time.advance(10 * 60'000);
    EXPECT_EQ(rec->elapsedMs(), 30 * 60'000);
    qtRun(rec->resume());
    time.advance(30 * 60'000);
    EXPECT_EQ(rec->part(), 2) << "an hour of recording, ten minutes of pause";
    ASSERT_TRUE(qtWaitFor([&] { return !rec->busy(); }, 120000));
    for (int h = 2; h <= 11; ++h) {
        capture->feed(0.5);
        hour();
        EXPECT_EQ(rec->part(), h + 1);
    }
    capture->feed(0.5);
    hour();
    EXPECT_FALSE(rec->active()) << "12 h of recorded time";
    EXPECT_EQ(segments.size(), 11);
    EXPECT_EQ(segments.last(), u8("회의녹음_250314-093005_p11.m4a:11"));
    EXPECT_TRUE(QFile::exists(path("회의녹음_250314-093005_p12.m4a"))) << "stays in the folder";
    EXPECT_FALSE(QFile::exists(path("회의녹음_250314-093005_p13.m4a")));
}

TEST_F(Recorder, LevelsFromTheInputAmplitude) {
    start();
    struct Case {
        std::optional<double> db;
        int raw;
        double level;
    } cases[] = {{0.0, 12000, 1.0},  {-20.0, 1200, 0.1}, {-60.0, 12, 0.001},
                 {-90.0, 12, 0.001}, {NAN, 12, 0.001},   {std::nullopt, 12, 0.001},
                 {3.0, 12000, 1.0}};
    for (const Case& c : cases) {
        capture->db = c.db;
        time.advance(1000);
        EXPECT_EQ(rec->rawLevel(), c.raw) << c.db.value_or(999);
        EXPECT_DOUBLE_EQ(rec->level(), c.level);
    }
}

TEST_F(Recorder, CancelDeletesOnlyTheLastPart) {
    start();
    capture->feed(1.0);
    hour();
    capture->feed(1.0);
    qtRun(rec->cancel(), 120000);
    EXPECT_TRUE(QFile::exists(path("회의녹음_250314-093005_p01.m4a")));
    EXPECT_FALSE(QFile::exists(path("회의녹음_250314-093005_p02.m4a")));
    EXPECT_FALSE(rec->active());
}

TEST_F(Recorder, WithoutFfmpegPartsAreWavUntilFfmpegIsBack) {
    std::optional<Env> noPath;
    noPath.emplace("PATH", QFile::encodeName(tmp.path() + "/empty-bin"));
    start();
    EXPECT_FALSE(rec->encoderMode());
    EXPECT_EQ(rec->currentPath(), path("회의녹음_250314-093005_p01.wav"));
    EXPECT_TRUE(lines.contains("meeting record: no OS AAC encoder and no ffmpeg, capturing wav"));
    capture->feed(1.0);
    hour();
    EXPECT_EQ(segments, QStringList{u8("회의녹음_250314-093005_p01.wav:1")});
    EXPECT_EQ(capture->bitRates, (QList<int>{128000, 32000}));
    // 16 kHz mono WAV
    QFile wav(path("회의녹음_250314-093005_p01.wav"));
    ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
    const QByteArray h = wav.read(44);
    EXPECT_TRUE(h.startsWith("RIFF") && h.mid(8, 4) == "WAVE");
    EXPECT_EQ(qFromLittleEndian<quint16>(h.constData() + 22), 1);
    EXPECT_EQ(qFromLittleEndian<quint32>(h.constData() + 24), 16000u);
    EXPECT_EQ(qFromLittleEndian<quint32>(h.constData() + 40), 32000u) << "1 s of 16-bit mono";
    capture->feed(1.0);
    noPath.reset();  // ffmpeg is back
    const auto last = qtRun(rec->stop(), 120000);
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(**last, path("회의녹음_250314-093005_p02.m4a"));
    EXPECT_FALSE(QFile::exists(path("회의녹음_250314-093005_p02.wav")));
    const auto probe = ffprobe(**last);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->codec, "aac");
    EXPECT_EQ(probe->rate, 16000);
    EXPECT_EQ(probe->channels, 1);
}

// An encoder that does not end when its input closes: the part is handed on only after
// the 120 s wait (on the recorder's clock) has ended it.
TEST_F(Recorder, AHungEncoderIsKilledAfter120sBeforeItsPartIsHandedOn) {
    const QString fake = tmp.path() + "/hung-ffmpeg";
    {
        QFile f(fake);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/bash\nout=\"${*: -1}\"\ncat > \"$out\"\nexec sleep 1000\n");
    }
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    MeetingRecorder::Options o;
    o.supportDir = tmp.path();
    o.makeCapture = [this] {
        auto c = std::make_unique<FileAudioCapture>();
        capture = c.get();
        return c;
    };
    o.findEncoder = [fake] { return std::optional<QString>(fake); };
    o.log = [this](const QString& l) { lines << l; };
    rec = std::make_unique<MeetingRecorder>(time, o);
    rec->onSegment = [this](const QString& f, int n) {
        segments << QStringLiteral("%1:%2").arg(QFileInfo(f).fileName()).arg(n);
    };
    start();
    capture->feed(1.0);
    time.advance(MeetingRecorder::kHourMs);
    EXPECT_EQ(rec->part(), 2);
    // The clock moves on only once the old encoder has written all it was fed and hangs: a
    // loaded machine can take long to start it, and a part never written is not handed on.
    ASSERT_TRUE(qtWaitFor(
        [&] { return QFileInfo(path("회의녹음_250314-093005_p01.m4a")).size() == 32000; }));
    EXPECT_TRUE(segments.isEmpty()) << "the old encoder still runs";
    EXPECT_TRUE(rec->busy());
    time.advance(MeetingRecorder::kEncoderWaitMs);
    ASSERT_TRUE(qtWaitFor([&] { return !segments.isEmpty(); }));
    EXPECT_EQ(segments, QStringList{u8("회의녹음_250314-093005_p01.m4a:1")});
    EXPECT_TRUE(lines.contains("meeting record: ffmpeg exit -1"));
    EXPECT_EQ(QFileInfo(path("회의녹음_250314-093005_p01.m4a")).size(), 32000) << "all it was fed";
    ASSERT_TRUE(qtWaitFor([&] { return !rec->busy(); }));
    QCoro::connect(rec->stop(), rec.get(), [](const std::optional<QString>&) {});
    time.advance(MeetingRecorder::kEncoderWaitMs);
    ASSERT_TRUE(qtWaitFor([&] { return !rec->active(); }));
}

TEST_F(Recorder, StartResults) {
    start();
    EXPECT_EQ(*qtRun(rec->start()), MicStartResult::engineError) << "already recording";
    qtRun(rec->stop(), 120000);

    configure = [](FileAudioCapture& c) { c.devices.clear(); };
    rec = std::make_unique<MeetingRecorder>(
        time, MeetingRecorder::Options{tmp.path(),
                                       [this] {
                                           auto c = std::make_unique<FileAudioCapture>();
                                           capture = c.get();
                                           configure(*c);
                                           return c;
                                       },
                                       {},
                                       {}});
    EXPECT_EQ(*qtRun(rec->start()), MicStartResult::noDevice);
    capture->devices = {"mic"};
    capture->permission = false;
    capture->permissionAsks = 0;
    EXPECT_EQ(*qtRun(rec->start()), MicStartResult::denied);
    EXPECT_EQ(capture->permissionAsks, 2) << "asked once more";
    capture->permission = true;
    capture->failStart = QStringLiteral("Device not found: hw:1");
    EXPECT_EQ(*qtRun(rec->start()), MicStartResult::noDevice);
    capture->failStart = QStringLiteral("operation not permitted");
    EXPECT_EQ(*qtRun(rec->start()), MicStartResult::denied);
    EXPECT_FALSE(rec->active());

    struct Case {
        const char* error;
        MicStartResult r;
    } cases[] = {{"NO INPUT available", MicStartResult::noDevice},
                 {"No such device", MicStartResult::noDevice},
                 {"AVAudioSession DEVICE_INVALIDATED", MicStartResult::noDevice},
                 {"file not found", MicStartResult::noDevice},
                 {"busy", MicStartResult::denied},
                 {"", MicStartResult::denied}};
    for (const Case& c : cases)
        EXPECT_EQ(MeetingRecorder::classifyStartError(u8(c.error)), c.r) << c.error;
}

// This machine has no audio input: the real capture reports no device.
TEST_F(Recorder, TheSystemCaptureWithoutInputDevicesGivesNoDevice) {
    // The sound server's client keeps its runtime folder there (else a new one in /tmp
    // each run).
    Env runtime("XDG_RUNTIME_DIR", tmp.path().toUtf8());
    QtAudioCapture real;
    if (!real.inputDevices().isEmpty()) GTEST_SKIP() << "this machine has an audio input";
    MeetingRecorder::Options o;
    o.supportDir = tmp.path();
    o.makeCapture = [] { return std::make_unique<QtAudioCapture>(); };
    MeetingRecorder r(time, o);
    EXPECT_EQ(*qtRun(r.start()), MicStartResult::noDevice);
    EXPECT_FALSE(r.active());
}

}  // namespace
}  // namespace vq::app
