#include "wireguard/relay/relay_forwarding.h"

namespace vq::wg {

// No client can register before relay serving runs: the table stays empty, refuses every
// registration and forwards nothing.

bool RelayForwarding::send_from_self(const Key32&, std::span<const uint8_t>, UdpSocket&) {
    return false;
}

bool RelayForwarding::register_udp(const Key32&, const vq::net::SockAddr&) {
    return false;
}

void RelayForwarding::touch_udp(const vq::net::SockAddr&) {}

std::optional<Key32> RelayForwarding::key_for_addr(const vq::net::SockAddr&) const {
    return std::nullopt;
}

bool RelayForwarding::forward(const Key32&, const Key32&, std::span<const uint8_t>, UdpSocket&) {
    return false;
}

}  // namespace vq::wg
