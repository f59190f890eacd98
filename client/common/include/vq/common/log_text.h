#pragma once
// Text from outside (a local caller, a router) made safe for one log line.
#include <string>
#include <string_view>

namespace vq {

// Control characters (CR and LF included), C1 controls and the Unicode line and
// paragraph separators become visible escapes, so the text cannot forge further lines.
std::string escape_log_text(std::string_view text);

}  // namespace vq
