#pragma once
// This device's own connection to a relay, as the packet paths use it: a UDP relay
// address or a TCP 443 link that takes frames, and the events that tell the relay upkeep
// what happened on it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "vq/common/sockaddr.h"

namespace vq::wg {

// Where a TCP:443 relay link takes its frames; the TLS relay client implements it.
class RelayFrameSink {
  public:
    virtual ~RelayFrameSink() = default;
    // Offers a frame without waiting; a full queue or an ended link drops it.
    virtual void send(std::span<const uint8_t> frame) = 0;
    virtual bool connected() const = 0;
};

struct RelayLink {
    enum class Kind { Udp, Tcp443 } kind = Kind::Udp;
    vq::net::SockAddr udp;                // Udp
    std::shared_ptr<RelayFrameSink> tcp;  // Tcp443
};

enum class RelayEvent : uint8_t { FrameReceived = 0, PathDead = 1 };

// Relay events waiting for the relay upkeep; the oldest go first when it is full.
inline constexpr size_t kRelayEventCap = 256;

// The TLS relay server on TCP 443 while this device serves as a relay.
class RelayTlsServer;

}  // namespace vq::wg
