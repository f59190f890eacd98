#include "wireguard/relay/relay_link.h"

namespace vq::wg {

std::optional<Key32> parse_pin(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    return key32_from_hex(text);
}

Result<std::shared_ptr<RelayFrameSink>> connect_tcp443_link(Tcp443LinkRequest request) {
    return vq::fail("TLS relay client not available in this build (" + request.host + ":" +
                    std::to_string(request.port) + ")");
}

}  // namespace vq::wg
