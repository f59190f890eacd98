#pragma once
// The handler of WireGuard messages that arrive directly over UDP. Flow of a datagram:
//   1. read the exit peer in use (`vpn`, released at once);
//   2. with `peers` locked, find the peer whose session takes the datagram: by its
//      receiver index, or for an initiation by the sender's key, which costs one
//      Diffie-Hellman however many peers there are (after the handshake load check,
//      which may answer with a cookie reply instead);
//   3. answer a handshake at once; keep the peer's path bookkeeping and counters;
//   4. for a decrypted packet: source check, guest filter, then the exit role's NAT
//      (whether it runs is read under `exit` once per run; the packet is kept with the
//      run's other packets for the NAT, its sender with the run's clients) or the
//      adapter;
//   5. after the lock is released, write the packets for the adapter (or queue them for
//      the adapter writer); under `exit`, note the run's clients and hand its packets
//      for the NAT over at once.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "wireguard/data_plane/adapter_writer.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/noise/tunnel.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

// Seconds between two source-check drop lines of one peer.
inline constexpr uint64_t kDropLogSecs = 30;

class WgInbound {
  public:
    explicit WgInbound(std::shared_ptr<DataPlaneState> state);

    // `socket` is the socket the datagram arrived on; `punched` marks a punched one.
    // `rx_counter` belongs to the calling thread and counts the packets delivered for it.
    void handle(std::span<const uint8_t> datagram, const SockAddr& source,
                const SharedUdpSocket& socket, bool punched, uint64_t& rx_counter);

    // The datagrams of one coalesced receive from one source, in order, under one table
    // lock; the same as handle() for each of them.
    // With `writer`, the packets for the adapter are queued there instead of written.
    void handle_run(std::span<const std::span<const uint8_t>> datagrams, const SockAddr& source,
                    const SharedUdpSocket& socket, bool punched, uint64_t& rx_counter,
                    AdapterWriter* writer = nullptr);

    // With the table locked: what `peer`'s session made of `datagram` (`out`): answers,
    // path bookkeeping, counters, and for a decrypted packet the source check, guest
    // filter and NAT. Returns the packet for the adapter, if any (it is `out`'s bytes).
    // `now`: the time of the run the datagram came in (one clock reading per run).
    std::span<const uint8_t> settle(PeerSession& peer, const WgSession::View& out,
                                    std::span<const uint8_t> datagram, const SockAddr& source,
                                    const SharedUdpSocket& socket, bool punched,
                                    uint64_t& rx_counter, std::optional<uint32_t> exit_vid,
                                    Instant now);

    // Hands the NAT the packets that settle() kept for it on this thread since the last
    // call, in their order, with one hand-over (one wake-up of the NAT, which coalesces
    // them into its namespace together). Every caller of settle() calls this once its
    // run is done and the table lock released.
    void hand_to_nat();

    // Path bookkeeping of one authenticated arrival, with the punch log lines.
    static bool note(const LogFn& log, PeerSession& peer, const SockAddr& source,
                     const SharedUdpSocket& socket, bool punched, Instant now);

  private:
    // One datagram with the table locked; returns the packet for the adapter, if any,
    // written at the start of `scratch`.
    std::span<const uint8_t> handle_locked(std::span<const uint8_t> datagram,
                                           const SockAddr& source, const SharedUdpSocket& socket,
                                           bool punched, uint64_t& rx_counter,
                                           std::optional<uint32_t> exit_vid,
                                           std::span<uint8_t> scratch, Instant now)
        VQ_REQUIRES(st_->peers.mu);
    // True when the packet goes to the adapter.
    bool deliver(PeerSession& peer, bool exit_peer, std::span<const uint8_t> packet,
                 const SockAddr& source, uint64_t& rx_counter, Instant now);

    // The session an initiation is for, after the load check; nullptr when there is
    // none or a cookie reply went back instead.
    PeerSession* initiation_owner(std::span<const uint8_t> datagram, const sockaddr* src,
                                  const SockAddr& source, const SharedUdpSocket& socket,
                                  std::span<uint8_t> scratch) VQ_REQUIRES(st_->peers.mu);

    std::shared_ptr<DataPlaneState> st_;
    noise::StaticIdentity identity_;
    std::shared_ptr<noise::RateLimiter> limiter_;
};

// Counts an accepted datagram by its message type.
void count_inbound(PeerTraffic& t, std::span<const uint8_t> datagram, bool delivered);

// A decrypted packet's destination lies outside both overlay prefixes (IPv4 of at
// least 20 bytes, IPv6 of at least 40); anything else is not bound for the internet.
bool is_internet_bound(std::span<const uint8_t> packet);

// Whether `packet`'s source address belongs to `peer`. `exit_peer` marks the exit that
// this device sends its internet traffic through: it may deliver packets from internet
// sources, but an overlay source must still be one of its own.
bool source_belongs_to_peer(const PeerSession& peer, std::span<const uint8_t> packet,
                            bool internet_bound, bool exit_peer);

// The source check and the guest filter of one decrypted packet of `peer`, with their
// rate-limited log lines. True when the packet may go on.
bool admit_decrypted(PeerSession& peer, std::span<const uint8_t> packet, bool internet_bound,
                     bool exit_peer, const LogFn& log, Instant now);

// The packet's source address as text; "?" without a full IPv4 or IPv6 header.
std::string packet_source_text(std::span<const uint8_t> packet);

// A buffer large enough for any answer or decrypted packet of one datagram.
std::span<uint8_t> inbound_scratch();

}  // namespace vq::wg
