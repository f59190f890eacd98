// Request targets and Destination headers (and whether one names this server) on
// arbitrary bytes: never a crash, and no
// accepted path holds a segment that could leave a share ("." , "..", "/" or NUL).
// An accepted path's own href parses back to the same segments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dav_path.h"

namespace {

void check(const vq::core::DavPath& p) {
    for (const auto& s : p.segments)
        if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos ||
            s.find('\0') != std::string::npos)
            std::abort();
    auto again = vq::core::parse_request_target(p.href(p.trailing_slash));
    if (!again || again->segments != p.segments) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto p = vq::core::parse_request_target(in)) check(*p);
    if (auto d = vq::core::parse_destination(in)) {
        check(d->path);
        // Deciding whether it names this server reads only what was parsed.
        (void)vq::core::names_this_server(*d, in, "127.0.0.1:9800", false);
    }
    return 0;
}
