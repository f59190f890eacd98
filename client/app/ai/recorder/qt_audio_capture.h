#pragma once
// The audio capture on Qt Multimedia: the system's default input as 16-bit mono PCM at
// the asked rate. Linux asks no microphone permission (it counts as granted: the device
// list decides) and offers no AAC-LC encoder, so files are WAV, written by WavWriter.
#include <QObject>

#include <memory>

#include "ai/recorder/audio_capture.h"

class QAudioSource;
class QIODevice;

namespace vq::app {

class QtAudioCapture final : public QObject, public AudioCapture {
    Q_OBJECT
  public:
    QtAudioCapture();
    ~QtAudioCapture() override;

    QCoro::Task<bool> hasPermission() override { co_return true; }
    QStringList inputDevices() override;
    // The capture writes the PCM it reads into a WAV file itself; no AAC encoder is linked,
    // so the recorder keeps its WAV form (the files are transcribed, not kept for playback).
    bool aacLcAvailable() override { return false; }
    QCoro::Task<> startFile(QString path, Encoder encoder, int bitRate, int sampleRate,
                            int channels) override;
    QCoro::Task<> startStream(int sampleRate, int channels, ChunkFn onChunk,
                              ErrorFn onError) override;
    QCoro::Task<> cancelStream() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;
    QCoro::Task<std::optional<QString>> stop() override;
    std::optional<double> amplitudeDb() override { return lastDb_; }

  private:
    void open(int sampleRate, int channels);
    void readAvailable();
    void end();

    std::unique_ptr<QAudioSource> source_;
    QIODevice* pull_ = nullptr;
    std::unique_ptr<WavWriter> wav_;
    ChunkFn onChunk_;
    ErrorFn onError_;
    std::optional<double> lastDb_;
};

}  // namespace vq::app
