// The body of a router's answer to a SOAP action: the mapping entry and the fault code.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upnp/upnp_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)vq::upnp::parse_mapping(body);
    (void)vq::upnp::error_code_of(body);
    return 0;
}
