// Any LAN host can send an SSDP answer to the discovery socket: finding its location
// and judging the URL must hold for any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upnp/upnp_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto location = vq::upnp::location_of(text);
    if (!location) return 0;
    auto url = vq::upnp::parse_http_url(*location);
    if (url && url->host.empty()) __builtin_trap();
    return 0;
}
