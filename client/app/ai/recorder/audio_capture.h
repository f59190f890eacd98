#pragma once
// What the meeting recorder needs of the platform's audio input: permission, the input
// devices, recording to a file or as a stream of raw PCM (16-bit signed little-endian),
// pause, resume, stop and the current amplitude.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace vq::app {

class AudioCapture {
  public:
    enum class Encoder { aacLc, wav };
    using ChunkFn = std::function<void(const QByteArray&)>;
    using ErrorFn = std::function<void(const QString&)>;

    virtual ~AudioCapture() = default;

    virtual QCoro::Task<bool> hasPermission() = 0;
    // The names of the input devices; throws when they cannot be listed.
    virtual QStringList inputDevices() = 0;
    virtual bool aacLcAvailable() = 0;
    // Starts recording into `path`; throws with the reason when it cannot.
    virtual QCoro::Task<> startFile(QString path, Encoder encoder, int bitRate, int sampleRate,
                                    int channels) = 0;
    // Starts the raw stream: every chunk goes to `onChunk`, in order. Throws when it
    // cannot start.
    virtual QCoro::Task<> startStream(int sampleRate, int channels, ChunkFn onChunk,
                                      ErrorFn onError) = 0;
    // Ends the stream's deliveries (no chunk arrives after it).
    virtual QCoro::Task<> cancelStream() = 0;
    virtual QCoro::Task<> pause() = 0;
    virtual QCoro::Task<> resume() = 0;
    // Stops whatever runs; the path of the file it wrote, if any.
    virtual QCoro::Task<std::optional<QString>> stop() = 0;
    // The current amplitude in dBFS (may be NaN); none when it cannot be read.
    virtual std::optional<double> amplitudeDb() = 0;
};

// A PCM WAV file written as audio arrives: the header first with sizes of 0, patched
// when the file is closed.
class WavWriter {
  public:
    WavWriter(QString path, int sampleRate, int channels);
    ~WavWriter();
    bool open();
    void write(const QByteArray& pcm);
    // Patches the header and closes; the path.
    QString close();
    bool isOpen() const { return file_.isOpen(); }

  private:
    QFile file_;
    int rate_;
    int channels_;
    qint64 bytes_ = 0;
};

// The dBFS of 16-bit PCM (its peak); -inf for silence.
double pcmPeakDb(const QByteArray& pcm);

}  // namespace vq::app
