#include "wireguard/relay/relay_link.h"

#include "wireguard/relay/relay_tcp443.h"

namespace vq::wg {

std::optional<Key32> parse_pin(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    return key32_from_hex(text);
}

Result<std::shared_ptr<RelayFrameSink>> connect_tcp443_link(Tcp443LinkRequest request) {
    auto relay = Tcp443Relay::connect(
        std::move(request.host), request.port, std::move(request.path), request.pin,
        std::move(request.registration), std::move(request.log), std::move(request.on_frame));
    if (!relay) return std::unexpected(relay.error());
    return std::shared_ptr<RelayFrameSink>(std::move(*relay));
}

}  // namespace vq::wg
