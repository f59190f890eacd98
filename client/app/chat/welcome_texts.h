#pragma once
// Texts the chat service writes into threads itself.
#include <QString>

#include "i18n/tr.h"

namespace vq::app {

// The assistant's first message in a new plain chat.
QString newThreadWelcome(AppLang lang);

}  // namespace vq::app
