#pragma once
// The home screens wait for their dialogs with the kit's dialogResult (ui/dialog_wait.h).

#include "ui/dialog_wait.h"

namespace vq::home {

using vq::DialogRelay;
using vq::dialogResult;

}  // namespace vq::home
