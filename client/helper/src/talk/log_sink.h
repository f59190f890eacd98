#pragma once
// The talk module's log callback: one process-wide optional text callback.
#include <functional>
#include <string_view>

namespace vq::helper::talk {

using LogSink = std::function<void(std::string_view)>;

// Stores the new callback; the old one is released after the lock is let go.
void set_log_sink(LogSink sink);
// Passes `text` to the stored callback, if any.
void log(std::string_view text);

}  // namespace vq::helper::talk
