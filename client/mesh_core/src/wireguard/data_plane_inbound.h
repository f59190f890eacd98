#pragma once
// The handler of WireGuard messages that arrive directly over UDP: it finds the peer
// whose session takes the datagram, answers handshakes, and keeps the peer's path
// bookkeeping and counters.
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "wireguard/data_plane.h"

namespace vq::wg {

class WgInbound {
  public:
    WgInbound(std::shared_ptr<UtunTunnel> tun, Shared<PeerTable> sessions,
              Shared<std::shared_ptr<UserNat>> usernat,
              Shared<std::map<Ipv6Bytes, uint32_t>> exit_clients,
              std::shared_ptr<Locked<std::optional<std::promise<void>>>> probe_waiter,
              Shared<VpnState> vpn_state, std::shared_ptr<LogFn> log,
              std::shared_ptr<vq::Clock> clock)
        : tun_(std::move(tun)),
          sessions_(std::move(sessions)),
          usernat_(std::move(usernat)),
          exit_clients_(std::move(exit_clients)),
          probe_waiter_(std::move(probe_waiter)),
          vpn_state_(std::move(vpn_state)),
          log_(std::move(log)),
          clock_(std::move(clock)) {}

    // `socket` is the socket the datagram arrived on; `punched` marks a punched one.
    void handle(std::span<const uint8_t> datagram, const SockAddr& source,
                const SharedUdpSocket& socket, bool punched, uint64_t& rx_counter);

    // Path bookkeeping of one authenticated arrival, with the punch log lines.
    static bool note(const LogFn& log, PeerSession& peer, const SockAddr& source,
                     const SharedUdpSocket& socket, bool punched, Instant now);

  private:
    std::shared_ptr<UtunTunnel> tun_;
    Shared<PeerTable> sessions_;
    Shared<std::shared_ptr<UserNat>> usernat_;
    Shared<std::map<Ipv6Bytes, uint32_t>> exit_clients_;
    std::shared_ptr<Locked<std::optional<std::promise<void>>>> probe_waiter_;
    Shared<VpnState> vpn_state_;
    std::shared_ptr<LogFn> log_;
    std::shared_ptr<vq::Clock> clock_;
};

// Counts an accepted datagram by its message type.
void count_inbound(PeerTraffic& t, std::span<const uint8_t> datagram, bool delivered);

}  // namespace vq::wg
