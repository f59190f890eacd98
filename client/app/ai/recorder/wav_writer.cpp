#include <QtEndian>

#include <cmath>
#include <limits>

#include "ai/recorder/audio_capture.h"

namespace vq::app {

namespace {

// The 44-byte header of a PCM WAV file with `bytes` of 16-bit samples.
QByteArray wavHeader(int rate, int channels, qint64 bytes) {
    QByteArray h(44, '\0');
    auto put32 = [&h](int at, quint32 v) { qToLittleEndian<quint32>(v, h.data() + at); };
    auto put16 = [&h](int at, quint16 v) { qToLittleEndian<quint16>(v, h.data() + at); };
    const quint32 data = quint32(std::min<qint64>(bytes, 0xFFFFFFFFLL - 36));
    h.replace(0, 4, "RIFF");
    put32(4, 36 + data);
    h.replace(8, 8, "WAVEfmt ");
    put32(16, 16);
    put16(20, 1);  // PCM
    put16(22, quint16(channels));
    put32(24, quint32(rate));
    put32(28, quint32(rate * channels * 2));
    put16(32, quint16(channels * 2));
    put16(34, 16);
    h.replace(36, 4, "data");
    put32(40, data);
    return h;
}

}  // namespace

WavWriter::WavWriter(QString path, int sampleRate, int channels)
    : file_(std::move(path)), rate_(sampleRate), channels_(channels) {}

WavWriter::~WavWriter() {
    if (file_.isOpen()) close();
}

bool WavWriter::open() {
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    bytes_ = 0;
    file_.write(wavHeader(rate_, channels_, 0));
    return true;
}

void WavWriter::write(const QByteArray& pcm) {
    if (!file_.isOpen()) return;
    bytes_ += file_.write(pcm);
}

QString WavWriter::close() {
    if (file_.isOpen()) {
        file_.seek(0);
        file_.write(wavHeader(rate_, channels_, bytes_));
        file_.close();
    }
    return file_.fileName();
}

double pcmPeakDb(const QByteArray& pcm) {
    int peak = 0;
    const qsizetype n = pcm.size() / 2;
    for (qsizetype i = 0; i < n; ++i) {
        const int v = std::abs(int(qFromLittleEndian<qint16>(pcm.constData() + 2 * i)));
        peak = std::max(peak, v);
    }
    if (peak == 0) return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(std::min(1.0, peak / 32767.0));
}

}  // namespace vq::app
