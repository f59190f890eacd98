#pragma once
// The personal relay forwarding table. This first cut holds what the data plane's
// start-up and outbound path use: the local delivery and `send_from_self`. Clients
// register only through relay serving, which fills `sinks`; until then the table is
// empty and nothing is forwarded.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vq/common/hex.h"
#include "vq/common/sockaddr.h"
#include "vq/schema/peer_records.h"
#include "wireguard/channel.h"
#include "wireguard/udp_socket.h"

namespace vq::wg {

using FrameSender = BoundedChannel<std::vector<uint8_t>>::Sender;
using FrameReceiver = BoundedChannel<std::vector<uint8_t>>::Receiver;

class RelayForwarding {
  public:
    // This device's own key and the channel of frames addressed to it.
    void set_local(const Key32& own_key, FrameSender sender) {
        local_ = std::make_pair(own_key, std::move(sender));
    }
    // Hands a datagram to a client registered with this device's own relay; false
    // when `to` is not registered here.
    bool send_from_self(const Key32& to, std::span<const uint8_t> payload, UdpSocket& socket);

    // Replaces the grants; true when they differ from those held before.
    bool set_allowlist(RelayAllowlist list) {
        bool changed = !allowlist_ || !(*allowlist_ == list);
        allowlist_ = std::move(list);
        return changed;
    }
    const std::optional<RelayAllowlist>& allowlist() const { return allowlist_; }

    bool has_local() const { return local_.has_value(); }
    // Ends the local delivery, so its receiving thread stops waiting.
    void close_local() {
        if (local_) local_->second.close();
    }

    // What relay serving does with its clients' frames. Until clients can register
    // (the UDP registrations below stay refused), nothing is known and nothing moves.
    bool register_udp(const Key32& key, const vq::net::SockAddr& addr);
    void touch_udp(const vq::net::SockAddr& addr);
    std::optional<Key32> key_for_addr(const vq::net::SockAddr& addr) const;
    bool forward(const Key32& from, const Key32& to, std::span<const uint8_t> payload,
                 UdpSocket& socket);

  private:
    std::optional<RelayAllowlist> allowlist_;
    std::optional<std::pair<Key32, FrameSender>> local_;
};

}  // namespace vq::wg
