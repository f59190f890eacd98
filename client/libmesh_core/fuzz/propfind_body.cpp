// PROPFIND bodies on arbitrary bytes: never a crash, DOCTYPE never accepted, and what
// is accepted gives a multistatus answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "propfind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    auto req = vq::core::parse_propfind(body);
    if (!req) return 0;
    if (body.contains("<!DOCTYPE")) std::abort();
    vq::core::DavResource r{"/docs/a", "a", false, 1, 0, 0, "\"1-0\"", "text/plain", {}, {}};
    vq::core::DavResource d{"/docs/", "docs", true, 0, 0, 0, "\"0-0\"", "", {}, {}};
    QByteArray out = vq::core::multistatus({d, r}, *req);
    if (!out.contains("multistatus")) std::abort();
    return 0;
}
