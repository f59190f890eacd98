#pragma once
// Small helpers shared by the rule tests.
#include <QString>

#include "util/u8.h"

namespace vq::app::rulestest {

using app::u8;

}  // namespace vq::app::rulestest
