// Request targets and Destination headers on arbitrary bytes: never a crash, and no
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
    if (auto p = vq::core::parse_destination(in)) check(*p);
    return 0;
}
