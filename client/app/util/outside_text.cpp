#include "util/outside_text.h"

#include <algorithm>

namespace vq::app {

bool isControlOrBidi(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case 0x061C:  // Arabic letter mark
        case 0x200E:  // left-to-right mark
        case 0x200F:  // right-to-left mark
        case 0x2028:  // line separator
        case 0x2029:  // paragraph separator
            return true;
        default:
            break;
    }
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

QString withoutControls(const QString& text, QChar replacement) {
    // Every character replaced lies in the basic plane, so no half of a surrogate pair
    // is ever one of them: the text is walked unit by unit.
    QString out = text;
    for (QChar& c : out)
        if (isControlOrBidi(c.unicode())) c = replacement;
    return out;
}

QString cleanName(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool breaks = u == u'\t' || u == u'\n' || u == u'\v' || u == u'\f' || u == u'\r' ||
                            u == 0x0085 || u == 0x2028 || u == 0x2029;
        if (breaks)
            out.append(u' ');
        else if (!isControlOrBidi(u))
            out.append(c);
    }
    return out.trimmed();
}

QString leftUnits(const QString& text, qsizetype units) {
    if (text.size() <= units) return text;
    QString out = text.left(units);
    if (!out.isEmpty() && out.back().isHighSurrogate()) out.chop(1);
    return out;
}

QString cappedName(const QString& text) {
    return leftUnits(cleanName(text), kNameUnits).trimmed();
}

QString peerLine(const QString& text) {
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), kPeerLineMax + 1));
    bool blank = false;
    // Only as much of the text is walked as the line can hold.
    for (qsizetype i = 0; i < text.size() && out.size() <= kPeerLineMax; ++i) {
        const QChar c = text[i];
        const char16_t u = c.unicode();
        if (c.isSpace() || u == 0x0085 || u == 0x2028 || u == 0x2029) {
            blank = !out.isEmpty();
            continue;
        }
        if (isControlOrBidi(u)) continue;
        if (blank) out.append(u' ');
        blank = false;
        out.append(c);
    }
    if (out.size() <= kPeerLineMax) return out;
    qsizetype cut = kPeerLineMax - 1;
    if (out[cut - 1].isHighSurrogate()) --cut;  // a character is never split in two
    return out.left(cut).trimmed() + QChar(0x2026);
}

}  // namespace vq::app
