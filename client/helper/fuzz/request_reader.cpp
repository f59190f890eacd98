// Any bytes a local caller can send must decode to a request or an error, and every
// reply built from them must encode.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dispatch.h"
#include "vq/schema/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = vq::helper::read_request(text);
    if (!request) {
        auto reply = vq::helper::encode_reply(
            vq::helper::error_reply("malformed request: " + request.error().text));
        if (!reply) __builtin_trap();
        return 0;
    }
    if (vq::helper::command_name(*request).empty()) __builtin_trap();
    if (auto* log = std::get_if<vq::helper::Log>(&*request)) {
        auto escaped = vq::helper::escape_log_text(log->line);
        if (escaped.find('\n') != std::string::npos || escaped.find('\r') != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
