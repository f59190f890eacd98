#include "wireguard/relay/relay_forwarding.h"

namespace vq::wg {

bool RelayForwarding::send_from_self(const Key32& to, std::span<const uint8_t> payload,
                                     UdpSocket& socket) {
    // No client is registered before relay serving runs, so nothing is attached here.
    (void)to;
    (void)payload;
    (void)socket;
    return false;
}

bool RelayForwarding::register_udp(const Key32& key, const vq::net::SockAddr& addr) {
    (void)key;
    (void)addr;
    return false;
}

void RelayForwarding::touch_udp(const vq::net::SockAddr& addr) {
    (void)addr;
}

std::optional<Key32> RelayForwarding::key_for_addr(const vq::net::SockAddr& addr) const {
    (void)addr;
    return std::nullopt;
}

bool RelayForwarding::forward(const Key32& from, const Key32& to, std::span<const uint8_t> payload,
                              UdpSocket& socket) {
    (void)from;
    (void)to;
    (void)payload;
    (void)socket;
    return false;
}

}  // namespace vq::wg
