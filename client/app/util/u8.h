#pragma once
// Text the sources spell in UTF-8 (Korean included) as a QString.
#include <QString>

#include <string_view>

namespace vq::app {

inline QString u8(const char* s) {
    return QString::fromUtf8(s);
}

inline QString u8(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

}  // namespace vq::app
