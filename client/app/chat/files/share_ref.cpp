#include "chat/files/share_ref.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringList>

#include "util/overlay_address.h"

namespace vq::app {

namespace {

const QString kPrefix = QStringLiteral("xilshare://");

bool unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           QByteArrayView("-_.!~*'()").contains(c);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; a malformed escape or bytes that are not UTF-8 leave the part as
// it came.
QString decodePart(const QString& part) {
    const QByteArray in = part.toUtf8();
    QByteArray out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return part;
        const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return part;
        out += char(hi * 16 + lo);
        i += 2;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(out);
    if (utf8.hasError()) return part;
    return decoded;
}

bool safeSegment(const QString& s) {
    return !s.isEmpty() && s != u"." && s != u".." && !s.contains(u'/') && !s.contains(u'\\') &&
           !s.contains(QChar(0));
}

std::optional<qint64> parseVid(const QString& text) {
    QString t = text.trimmed();
    bool negative = false;
    if (t.startsWith(u'+') || t.startsWith(u'-')) {
        negative = t.startsWith(u'-');
        t = t.mid(1);
    }
    if (t.isEmpty()) return std::nullopt;
    bool ok = false;
    qint64 v = 0;
    if (t.startsWith(QStringLiteral("0x")) || t.startsWith(QStringLiteral("0X"))) {
        const QString digits = t.mid(2);
        if (digits.isEmpty()) return std::nullopt;
        for (const QChar c : digits)
            if (hexValue(char(c.unicode() < 128 ? c.unicode() : 0)) < 0) return std::nullopt;
        v = digits.toLongLong(&ok, 16);
    } else {
        for (const QChar c : t)
            if (c < u'0' || c > u'9') return std::nullopt;
        v = t.toLongLong(&ok, 10);
    }
    if (!ok) return std::nullopt;
    return negative ? -v : v;
}

}  // namespace

QString encodeUriComponent(const QString& text) {
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    for (const char c : text.toUtf8()) {
        if (unreserved(c)) {
            out += QLatin1Char(c);
        } else {
            out += u'%';
            out += QLatin1Char(hex[(quint8(c) >> 4) & 0xf]);
            out += QLatin1Char(hex[quint8(c) & 0xf]);
        }
    }
    return out;
}

bool ShareRef::isRef(const QString& text) {
    return text.startsWith(kPrefix);
}

std::optional<ShareRef> ShareRef::parse(const QString& text) {
    if (!isRef(text)) return std::nullopt;
    const QStringList parts = text.mid(kPrefix.size()).split(u'/');
    if (parts.size() < 3) return std::nullopt;
    const auto vid = parseVid(parts[0]);
    if (!vid || *vid == 0) return std::nullopt;
    ShareRef ref;
    ref.vid = *vid;
    ref.share = decodePart(parts[1]);
    if (ref.share.isEmpty()) return std::nullopt;
    if (!safeSegment(ref.share)) return std::nullopt;
    QStringList segments;
    for (qsizetype i = 2; i < parts.size(); ++i) {
        if (parts[i].isEmpty()) continue;
        const QString s = decodePart(parts[i]);
        if (!safeSegment(s)) return std::nullopt;
        segments << s;
    }
    if (segments.isEmpty()) return std::nullopt;
    ref.path = segments.join(u'/');
    return ref;
}

QString ShareRef::uri() const {
    QStringList encoded;
    for (const QString& s : path.split(u'/', Qt::SkipEmptyParts)) encoded << encodeUriComponent(s);
    return kPrefix + QString::number(vid) + u'/' + encodeUriComponent(share) + u'/' +
           encoded.join(u'/');
}

QString ShareRef::name() const {
    return path.section(u'/', -1);
}

QString ShareRef::httpUrl() const {
    QStringList encoded;
    for (const QString& s : path.split(u'/', Qt::SkipEmptyParts)) encoded << encodeUriComponent(s);
    return QStringLiteral("http://[") + ulaForVid(vid) + QStringLiteral("]:9800/") +
           encodeUriComponent(share) + u'/' + encoded.join(u'/');
}

bool resolvesInside(const QString& path, const QString& root) {
    const QString real = QFileInfo(path).canonicalFilePath();
    const QString base = QFileInfo(root).canonicalFilePath();
    if (real.isEmpty() || base.isEmpty()) return false;
    if (base == u"/") return real.size() > 1;
    return real.startsWith(base + u'/');
}

}  // namespace vq::app
