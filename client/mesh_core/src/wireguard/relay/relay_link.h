#pragma once
// This device's own relay connection as a client: a UDP relay reached from the
// WireGuard socket, or a TCP:443 link (a TLS connection dressed as HTTPS) made by one
// factory. No I/O here; the data plane installs and replaces links.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq/common/error.h"
#include "vq/common/hex.h"
#include "vq/common/sockaddr.h"

namespace vq::wg {

// Sends one relay frame back toward the relay a frame came from.
using RelayReplyFn = std::function<void(std::span<const uint8_t>)>;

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
    std::shared_ptr<RelayFrameSink> tcp;  // Tcp443; the link ends when the last holder lets go
    std::string tcp_target;               // Tcp443: "host:port" it was made for
    Key32 tcp_pin{};                      // Tcp443: the relay certificate's SHA-256

    static RelayLink over_udp(const vq::net::SockAddr& addr) {
        RelayLink l;
        l.udp = addr;
        return l;
    }
    bool is_udp(const vq::net::SockAddr& addr) const { return kind == Kind::Udp && udp == addr; }
};

// The TLS relay server on TCP 443 while this device serves as a relay.
class RelayTlsServer;

// A certificate pin given as text: 64 hex digits of either case once surrounding white
// space is trimmed.
std::optional<Key32> parse_pin(std::string_view text);

// What a TCP:443 link is made from. The link dials on a thread of its own, sends
// `registration` first on every connection, and hands every frame it receives, header
// included, to `on_frame` with a reply function that queues onto the link.
struct Tcp443LinkRequest {
    std::string host;
    uint16_t port = 0;
    std::string path;
    Key32 pin{};
    std::vector<uint8_t> registration;
    std::function<void(const std::string&)> log;
    std::function<void(std::span<const uint8_t> frame, const RelayReplyFn& reply)> on_frame;
};

// Makes a TCP:443 link, or says why it cannot.
Result<std::shared_ptr<RelayFrameSink>> connect_tcp443_link(Tcp443LinkRequest request);

}  // namespace vq::wg
