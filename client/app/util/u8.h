#pragma once
// Text written in the source (UTF-8: Korean, symbols) as a QString. A literal that is
// ASCII only reads better as QStringLiteral; this is for the rest.
//
//   if (text.startsWith(u8("⏳ 백그라운드 작업"))) ...
#include <QString>

#include <string_view>

namespace vq::app {

inline QString u8(const char* text) {
    return QString::fromUtf8(text);
}

inline QString u8(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace vq::app
