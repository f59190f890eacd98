#pragma once
// Small helpers shared by the rule tests.
#include <QString>

namespace vq::app::rulestest {

// Korean literals as QString.
inline QString k(const char* s) {
    return QString::fromUtf8(s);
}

}  // namespace vq::app::rulestest
