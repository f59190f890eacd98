#include "wireguard/relay_forwarding.h"

namespace vq::wg {

bool RelayForwarding::send_from_self(const Key32& to, std::span<const uint8_t> payload,
                                     UdpSocket& socket) {
    // No client is registered before relay serving runs, so nothing is attached here.
    (void)to;
    (void)payload;
    (void)socket;
    return false;
}

}  // namespace vq::wg
