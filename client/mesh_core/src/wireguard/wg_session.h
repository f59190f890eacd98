#pragma once
// The data plane's handle on one WireGuard session with one peer: wraps the protocol
// engine's tunnel and turns its outcomes into owned buffers that the packet threads
// pass on (to the UDP socket or a relay, or to the TUN adapter). All tunnels with the
// same local key share one handshake rate limiter.
//
// Thread use: one WgSession is used by one thread at a time (the data plane's
// `sessions` lock); the shared rate limiter is synchronised internally.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vq/common/clock.h"
#include "vq/common/hex.h"
#include "vq/common/sockaddr.h"
#include "wireguard/noise/tunnel.h"

namespace vq::wg {

using vq::Key32;

struct SessionOutput {
    enum class Kind { Nothing, Done, CookieAccepted, ToNetwork, ToTunnel };
    Kind kind = Kind::Nothing;
    std::vector<uint8_t> bytes;  // ToNetwork / ToTunnel only

    static SessionOutput nothing() { return {}; }
    static SessionOutput done() { return {Kind::Done, {}}; }
    static SessionOutput cookie_accepted() { return {Kind::CookieAccepted, {}}; }
    static SessionOutput to_network(std::span<const uint8_t> b) {
        return {Kind::ToNetwork, {b.begin(), b.end()}};
    }
    static SessionOutput to_tunnel(std::span<const uint8_t> b) {
        return {Kind::ToTunnel, {b.begin(), b.end()}};
    }
    bool is_nothing() const { return kind == Kind::Nothing; }
};

namespace shared_rate_limiter {
inline constexpr uint64_t kLimit = 100;
// The process-wide limiter of a local static public key: created on first use with
// `clock`, never removed, shared by every later session of that key.
std::shared_ptr<noise::RateLimiter> for_key(const Key32& local_public,
                                            std::shared_ptr<vq::Clock> clock);
}  // namespace shared_rate_limiter

class WgSession {
  public:
    static constexpr uint16_t kPersistentKeepalive = 15;

    WgSession(const Key32& local_private, const Key32& peer_public, uint32_t index,
              std::shared_ptr<vq::Clock> clock = vq::SystemClock::shared());
    // A session of a peer whose static values are at hand (noise::make_static_pair):
    // no key agreement at all until the first handshake.
    WgSession(std::shared_ptr<const noise::StaticPair> statics, uint32_t index,
              std::shared_ptr<vq::Clock> clock = vq::SystemClock::shared());

    // Encrypts one outgoing IP packet: ToNetwork with a data message (or a handshake
    // initiation while no keys are current; the packet then waits in the tunnel),
    // Nothing otherwise.
    SessionOutput encapsulate(std::span<const uint8_t> packet);

    // Processes one datagram from the peer, received directly (`src` = its sender) or
    // through a relay (`src` = nullptr). Nothing means "not accepted": the datagram is
    // another peer's (cheap, leaves this session unchanged, writes nothing) or invalid
    // (written to standard error).
    SessionOutput handle_incoming(const sockaddr* src, std::span<const uint8_t> datagram);
    SessionOutput handle_incoming(const std::optional<vq::net::SockAddr>& src,
                                  std::span<const uint8_t> datagram) {
        return handle_incoming(src && !src->empty() ? src->sa() : nullptr, datagram);
    }

    // The same outcome without an allocation: the answer or the decrypted packet is
    // written into `scratch` (at least incoming_scratch_size(datagram) bytes; a smaller
    // one gives Nothing) and `bytes` points into it. For the packet paths, which keep
    // one buffer per thread.
    struct View {
        SessionOutput::Kind kind = SessionOutput::Kind::Nothing;
        std::span<const uint8_t> bytes;
    };
    // encapsulate() writing into `dst` (packet size + 32 bytes, at least 148).
    View encapsulate_into(std::span<const uint8_t> packet, std::span<uint8_t> dst);
    // The packet of `len` bytes that lies in `dst` 16 bytes in, sealed where it lies (dst
    // holds len + 32 bytes). Nothing, with nothing written and nothing queued, while the
    // session has no keys to send with: encapsulate() is then the way.
    View seal_in_place(std::span<uint8_t> dst, size_t len);
    View handle_incoming_into(const sockaddr* src, std::span<const uint8_t> datagram,
                              std::span<uint8_t> scratch);
    size_t incoming_scratch_size(std::span<const uint8_t> datagram) const;

    // handle_incoming_into() of a transport message in two steps, so that its decryption
    // (noise::open_deferred) can run on another thread without this session: true when
    // the message may be opened (its plaintext goes to `plain`); false when it is
    // rejected as handle_incoming_into() would reject it (and said so the same way).
    bool begin_open(std::span<const uint8_t> datagram, uint8_t* plain,
                    noise::DeferredOpen& d) const;
    // After the decryption: the outcome handle_incoming_into() would have given, with
    // the plaintext at the start of `dst` (which starts at `d.plain`).
    View finish_open(const noise::DeferredOpen& d, std::span<const uint8_t> datagram,
                     std::span<uint8_t> dst);

    // A 148-byte handshake initiation, or Nothing while one sent less than 5 s ago is
    // unanswered.
    SessionOutput initiate_handshake();

    // The timer routine with a 148-byte buffer: Nothing or one message to send. Without
    // `may_initiate`, a handshake initiation that falls due waits for a later call.
    SessionOutput update_timers(bool may_initiate = true);
    // Packets still waiting after a handshake completed, encrypted, oldest first.
    std::vector<std::vector<uint8_t>> drain_queued();

    // Direct access for the data plane's timer tick (update_timers with its own buffer).
    noise::Tunnel& tunnel() { return *tunnel_; }
    const noise::Tunnel& tunnel() const { return *tunnel_; }
    const std::shared_ptr<noise::RateLimiter>& rate_limiter() const { return limiter_; }

    uint32_t index() const { return tunnel_->local_index(); }
    const Key32& peer_public() const { return tunnel_->peer_public(); }
    // Shared with the sessions that replace this one for the same keys.
    const std::shared_ptr<const noise::StaticPair>& statics() const { return tunnel_->statics(); }

    // Cheap routing helpers, so that a receive path need not offer a datagram to every
    // session: the receiver index of a response, cookie reply or transport message...
    static std::optional<uint32_t> receiver_index(std::span<const uint8_t> datagram) {
        return noise::peek_receiver_index(datagram);
    }
    // ...tells its session directly;
    bool owns(std::span<const uint8_t> datagram) const {
        auto idx = receiver_index(datagram);
        return idx && tunnel_->owns_wire_index(*idx);
    }
    // an initiation names its sender only inside (one Diffie-Hellman with the local key).
    static std::optional<Key32> initiator_of(const noise::StaticIdentity& local,
                                             std::span<const uint8_t> datagram) {
        return noise::initiation_sender(local, datagram);
    }

  private:
    static View view_of(const noise::TunnResult& r, std::span<const uint8_t> datagram);

    std::shared_ptr<noise::RateLimiter> limiter_;
    std::unique_ptr<noise::Tunnel> tunnel_;
};

// Whether an engine error is one of the routine "not this session's" rejections that
// stay off the error output.
bool is_quiet_error(std::string_view name);

}  // namespace vq::wg
