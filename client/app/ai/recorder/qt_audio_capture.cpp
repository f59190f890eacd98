#include "ai/recorder/qt_audio_capture.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QMediaDevices>

#include <stdexcept>

namespace vq::app {

QtAudioCapture::QtAudioCapture() = default;

QtAudioCapture::~QtAudioCapture() {
    end();
}

QStringList QtAudioCapture::inputDevices() {
    QStringList out;
    for (const QAudioDevice& d : QMediaDevices::audioInputs()) out << d.description();
    return out;
}

void QtAudioCapture::open(int sampleRate, int channels) {
    end();
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) throw std::runtime_error("no input device");
    QAudioFormat format;
    format.setSampleRate(sampleRate);
    format.setChannelCount(channels);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isFormatSupported(format))
        throw std::runtime_error("the input device does not record 16-bit mono at this rate");
    source_ = std::make_unique<QAudioSource>(device, format);
    QObject::connect(source_.get(), &QAudioSource::stateChanged, this, [this](QAudio::State) {
        if (source_ && source_->error() != QAudio::NoError && onError_)
            onError_(QStringLiteral("audio input error %1").arg(int(source_->error())));
    });
    pull_ = source_->start();
    if (!pull_ || source_->error() != QAudio::NoError) {
        source_.reset();
        pull_ = nullptr;
        throw std::runtime_error("the input device could not start");
    }
    QObject::connect(pull_, &QIODevice::readyRead, this, [this] { readAvailable(); });
}

void QtAudioCapture::readAvailable() {
    if (!pull_) return;
    const QByteArray pcm = pull_->readAll();
    if (pcm.isEmpty()) return;
    lastDb_ = pcmPeakDb(pcm);
    if (wav_) wav_->write(pcm);
    if (onChunk_) onChunk_(pcm);
}

QCoro::Task<> QtAudioCapture::startFile(QString path, Encoder encoder, int, int sampleRate,
                                        int channels) {
    if (encoder != Encoder::wav) throw std::runtime_error("AAC-LC is not offered here");
    auto wav = std::make_unique<WavWriter>(path, sampleRate, channels);
    if (!wav->open()) throw std::runtime_error("cannot write " + path.toStdString());
    open(sampleRate, channels);
    wav_ = std::move(wav);
    co_return;
}

QCoro::Task<> QtAudioCapture::startStream(int sampleRate, int channels, ChunkFn onChunk,
                                          ErrorFn onError) {
    open(sampleRate, channels);
    onChunk_ = std::move(onChunk);
    onError_ = std::move(onError);
    co_return;
}

QCoro::Task<> QtAudioCapture::cancelStream() {
    onChunk_ = nullptr;
    onError_ = nullptr;
    co_return;
}

QCoro::Task<> QtAudioCapture::pause() {
    if (source_) source_->suspend();
    co_return;
}

QCoro::Task<> QtAudioCapture::resume() {
    if (source_) source_->resume();
    co_return;
}

void QtAudioCapture::end() {
    if (source_) {
        readAvailable();
        source_->stop();
    }
    pull_ = nullptr;
    source_.reset();
}

QCoro::Task<std::optional<QString>> QtAudioCapture::stop() {
    end();
    std::optional<QString> path;
    if (wav_) path = wav_->close();
    wav_.reset();
    co_return path;
}

}  // namespace vq::app
