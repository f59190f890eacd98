#pragma once
// The receive side of the WireGuard socket: every datagram is sorted by its first bytes
// into STUN answers, WireGuard messages, relay receive frames from this device's relay
// and the frames of this device's own relay clients. Relayed WireGuard messages (from
// the UDP relay link, the TCP 443 link and this device's own forwarding table) end in
// `process_relay_recv`.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "wireguard/data_plane/data_plane.h"
#include "wireguard/data_plane/wg_inbound.h"
#include "wireguard/relay/registration.h"

namespace vq::wg {

// A relay receive frame (0x85, sender's key, WireGuard message) for the peer that owns
// the key. True when that peer's session accepted the message. `exit_vid` is the exit
// peer in use, whose packets may carry internet sources.
bool process_relay_recv(std::span<const uint8_t> frame, Locked<PeerTable>& sessions,
                        platform::TunDevice& tun, bool via_link, const RelayReplyFn& reply,
                        Instant now, std::optional<uint32_t> exit_vid = std::nullopt,
                        const LogFn* log = nullptr);

// The core of process_relay_recv with the table locked: whether the frame's peer took
// the message, and the packet for the adapter (written into `scratch`) if any.
struct RelayedMessage {
    bool accepted = false;
    std::span<const uint8_t> packet;
};
RelayedMessage process_relay_recv_locked(std::span<const uint8_t> frame, PeerTable& table,
                                         bool via_link, const RelayReplyFn& reply, Instant now,
                                         std::optional<uint32_t> exit_vid, const LogFn* log,
                                         std::span<uint8_t> scratch);

// Send frames of one relay client, in the order received, under one table lock; their
// receive frames leave in segmented runs (`gso`).
void relay_server_send_run(std::span<const std::span<const uint8_t>> frames, const SockAddr& source,
                           UdpSocket& socket, bool gso, Locked<RelayForwarding>& relay_forwarding,
                           Instant now);

// A frame of one of this device's relay clients (at least 1 byte).
void relay_server_handle(std::span<const uint8_t> frame, const SockAddr& source, UdpSocket& socket,
                         Locked<RelayForwarding>& relay_forwarding, Instant now);

// What "wg-rx" holds, and the dispatch of one received datagram.
struct RxPath {
    SharedUdpSocket socket;
    std::shared_ptr<LogFn> log;
    Shared<std::vector<SockAddr>> stun_servers;
    Shared<StunTransactions> stun_pending;
    Shared<std::optional<Instant>> last_stun_reply;
    Shared<std::vector<StunObservation>> stun_observations;
    Shared<std::optional<SockAddr>> reflexive;
    Shared<std::optional<RelayLink>> relay_link;
    Shared<PeerTable> sessions;
    std::shared_ptr<platform::TunDevice> tun;
    Shared<std::deque<RelayEvent>> relay_events;
    std::shared_ptr<std::atomic<bool>> relay_serving;
    Shared<RelayForwarding> relay_forwarding;
    Shared<VpnState> vpn_state;
    std::shared_ptr<WgInbound> inbound;
    std::shared_ptr<vq::Clock> clock;
    // Where the receive thread's packets for the adapter go; none: written inline.
    std::shared_ptr<AdapterWriter> writer;
    bool gso = false;
    // Answers the challenges of this device's UDP relay.
    std::shared_ptr<relay::RegistrationProver> prover;

    static RxPath of(const DataPlane& dp);

    void dispatch(std::span<const uint8_t> datagram, const SockAddr& source, uint64_t& rx_counter);
    // A coalesced receive: datagrams of `segment_size` bytes, the last possibly shorter.
    void dispatch_run(std::span<const uint8_t> run, size_t segment_size, const SockAddr& source,
                      uint64_t& rx_counter);

  private:
    // Receive frames from the UDP relay, under one table lock.
    void take_relayed(std::span<const std::span<const uint8_t>> frames, const SockAddr& source);
    // True when the datagram was a STUN answer to one of our requests (taken or not
    // usable); false when it goes on as WireGuard.
    bool take_stun_answer(std::span<const uint8_t> datagram, const SockAddr& source);
    void stun_update(const SockAddr& server, const SockAddr& mapped);
};

// A Binding success response by its first bytes (type, cookie); the sender is not judged.
bool looks_like_stun_answer(std::span<const uint8_t> datagram);

// Seconds between two lines about the same failing receive.
inline constexpr uint64_t kRecvErrorLogSecs = 30;

}  // namespace vq::wg
