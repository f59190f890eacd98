#include "chat/files/attachment_texts.h"

#include <cmath>

namespace vq::app {

QString formatGateBytes(qint64 bytes) {
    // The one writer of sizes (the gate's prompt, the transfer card, the composer's upload
    // rows): a value half way between two shown digits goes up (1,280 B is 1.3 KB).
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double v = double(bytes) / 1024.0;
    int unit = 0;
    while (v >= 1024.0 && unit < 3) {
        v /= 1024.0;
        ++unit;
    }
    const QString number = v >= 100.0 ? QString::number(v, 'f', 0) : QString::number(v, 'f', 1);
    return number + u' ' + QLatin1String(units[unit]);
}

QString formatTransferEta(qint64 seconds) {
    if (seconds < 60)
        return QString::fromUtf8("약 ") + QString::number(seconds) + QString::fromUtf8("초");
    if (seconds < 3600)
        return QString::fromUtf8("약 ") + QString::number(std::llround(double(seconds) / 60.0)) +
               QString::fromUtf8("분");
    return QString::fromUtf8("약 ") + QString::number(double(seconds) / 3600.0, 'f', 1) +
           QString::fromUtf8("시간");
}

QString formatTransferRate(double bytesPerSecond) {
    if (!(bytesPerSecond > 0)) return {};
    return formatGateBytes(std::llround(bytesPerSecond)) + QStringLiteral("/s");
}

quint64 fnv1a64(const QByteArray& bytes) {
    quint64 h = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        h ^= quint8(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

QString attachmentCacheName(const QString& key, const QString& name) {
    const quint64 h = fnv1a64(key.toUtf8());
    return QStringLiteral("%1%2-")
               .arg(quint32(h >> 32), 8, 16, QLatin1Char('0'))
               .arg(quint32(h & 0xffffffffu), 8, 16, QLatin1Char('0')) +
           name;
}

double transferFraction(const AttachmentTransfer& t) {
    if (t.totalBytes <= 0) return 0.0;
    return std::clamp(double(t.doneBytes) / double(t.totalBytes), 0.0, 1.0);
}

qint64 transferRemainingSecs(const AttachmentTransfer& t) {
    if (t.totalBytes <= 0 || !(t.rate > 0)) return -1;
    const qint64 left = t.totalBytes - t.doneBytes;
    if (left <= 0) return 0;
    return std::llround(double(left) / t.rate);
}

void advanceTransfer(AttachmentTransfer& t, qint64 n, qint64 nowMs) {
    t.doneBytes += n;
    if (!t.lastSampleAtMs) {
        t.lastSampleAtMs = nowMs;
        t.sampleBytes = t.doneBytes;
        return;
    }
    const qint64 elapsed = nowMs - *t.lastSampleAtMs;
    if (elapsed < 500) return;
    const double instant = double(t.doneBytes - t.sampleBytes) * 1000.0 / double(elapsed);
    t.rate = t.rate == 0.0 ? instant : t.rate * 0.6 + instant * 0.4;
    t.lastSampleAtMs = nowMs;
    t.sampleBytes = t.doneBytes;
}

}  // namespace vq::app
