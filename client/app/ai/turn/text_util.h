#pragma once
// Small text helpers the turn's files share.
#include <QString>

#include "util/u8.h"

namespace vq::app::turn_text {

using vq::app::u8;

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
