#pragma once
// Pure helpers of attachments and transfers: size, rate and time texts, the cache name
// of a downloaded attachment and the smoothed rate of a running transfer. No I/O.
#include <QString>

#include "chat/chat_hooks.h"

namespace vq::app {

// "512 B", "1.5 KB", "150 MB": divided by 1024 while at least 1024 (up to "TB"), one
// decimal below 100.
QString formatGateBytes(qint64 bytes);

// "약 59초", "약 2분", "약 1.5시간".
QString formatTransferEta(qint64 seconds);
// "" when not positive, else the rounded rate as formatGateBytes + "/s".
QString formatTransferRate(double bytesPerSecond);

// 64-bit FNV-1a over the UTF-8 bytes.
quint64 fnv1a64(const QByteArray& bytes);
// "<hi 8 hex>" "<lo 8 hex>" "-" name: what a downloaded attachment is cached as.
QString attachmentCacheName(const QString& key, const QString& name);

// Derived values of a transfer.
double transferFraction(const AttachmentTransfer& t);
// Whole seconds left; -1 when unknown (no total or no rate).
qint64 transferRemainingSecs(const AttachmentTransfer& t);
// Counts `n` more bytes at monotonic `nowMs`: the rate is sampled at most every 500 ms
// and smoothed (0.6 old, 0.4 new).
void advanceTransfer(AttachmentTransfer& t, qint64 n, qint64 nowMs);

}  // namespace vq::app
