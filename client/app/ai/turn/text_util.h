#pragma once
// Small text helpers the turn's files share.
#include <QString>

namespace vq::app::turn_text {

inline QString u8(const char* s) {
    return QString::fromUtf8(s);
}

// Trimmed of white space (Unicode) on one side only.
inline QString leftTrimmed(const QString& s) {
    qsizetype i = 0;
    while (i < s.size() && s.at(i).isSpace()) ++i;
    return s.mid(i);
}
inline QString rightTrimmed(const QString& s) {
    qsizetype n = s.size();
    while (n > 0 && s.at(n - 1).isSpace()) --n;
    return s.left(n);
}

}  // namespace vq::app::turn_text
