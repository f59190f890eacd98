// A router's device description, as fetched: the service choice and the control URL
// built from it. The first line of the input stands for the description URL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upnp/upnp_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t nl = text.find('\n');
    std::string_view url = text.substr(0, nl);
    std::string_view description = nl == std::string_view::npos ? "" : text.substr(nl + 1);
    auto service = vq::upnp::choose_service(description);
    if (!service) return 0;
    (void)vq::upnp::plain_token(service->service_type);
    if (auto control = vq::upnp::resolve_control_url(url, service->control_url))
        (void)vq::upnp::parse_http_url(*control);
    return 0;
}
