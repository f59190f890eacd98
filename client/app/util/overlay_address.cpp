#include "util/overlay_address.h"

#include <QStringList>

#include "vq/common/overlay.h"

namespace vq::app {

QString u32ToDottedIpv4(quint32 n) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg((n >> 24) & 255)
        .arg((n >> 16) & 255)
        .arg((n >> 8) & 255)
        .arg(n & 255);
}

QString overlayAddressFor(qint64 vid) {
    return u32ToDottedIpv4(vq::overlay_ipv4(quint32(quint64(vid) & 0xffffffffu)));
}

QString ulaForVid(qint64 vid) {
    const quint64 v = quint64(vid);
    auto g = [&](int shift) { return QString::number((v >> shift) & 0xffff, 16); };
    return QStringLiteral("fd2f:9c0a:71e4:0:") + g(48) + ':' + g(32) + ':' + g(16) + ':' + g(0);
}

QString compressIpv6(const QString& text) {
    const QStringList parts = text.split(':');
    if (parts.size() != 8) return text;
    quint64 groups[8];
    for (int i = 0; i < 8; ++i) {
        bool ok = false;
        if (parts[i].isEmpty() || parts[i].startsWith('+') || parts[i].startsWith('-')) return text;
        groups[i] = parts[i].toULongLong(&ok, 16);
        if (!ok) return text;
    }
    int bestAt = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLen) {
            bestAt = i;
            bestLen = j - i;
        }
        i = j;
    }
    auto join = [&](int from, int to) {
        QStringList out;
        for (int i = from; i < to; ++i) out << QString::number(groups[i], 16);
        return out.join(':');
    };
    if (bestLen < 2) return join(0, 8);
    return join(0, bestAt) + QStringLiteral("::") + join(bestAt + bestLen, 8);
}

QString ulaDisplayForVid(qint64 vid) {
    return compressIpv6(ulaForVid(vid));
}

bool isIpv6Literal(const QString& host) {
    return host.contains(':');
}

QString hostAuthority(const QString& host) {
    return (isIpv6Literal(host) ? '[' + host + ']' : host) + ':' + QString::number(kSharePort);
}

}  // namespace vq::app
