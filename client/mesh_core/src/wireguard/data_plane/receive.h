#pragma once
// The receive side of the WireGuard socket. "wg-rx" flow of one receive:
//   1. one (possibly coalesced) receive from the socket;
//   2. each datagram is sorted by its first bytes: a STUN answer to one of our requests
//      (updates the public address under `stun`), a WireGuard message (to WgInbound,
//      several of one run together), a relay receive frame from this device's relay
//      link (to process_relay_recv), or a frame of one of this device's own relay
//      clients (to the forwarding table, while relay serving is on).
// "wg-relay-local" takes the frames that this device's own forwarding table addresses
// to it and hands them to process_relay_recv as well.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "wireguard/data_plane/adapter_writer.h"
#include "wireguard/data_plane/rx_open.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/data_plane/wg_inbound.h"
#include "wireguard/relay/registration.h"

namespace vq::wg {

// A relay receive frame (0x85, sender's key, WireGuard message) for the peer that owns
// the key. True when that peer's session accepted the message. `via_link` marks a frame
// from this device's relay link (the peer is then reached through the relay).
bool process_relay_recv(DataPlaneState& st, std::span<const uint8_t> frame, bool via_link,
                        const RelayReplyFn& reply, Instant now);

// The same with `peers` locked by the caller: whether the frame's peer took the message,
// and the packet for the adapter (written into `scratch`), if any.
struct RelayedMessage {
    bool accepted = false;
    std::span<const uint8_t> packet;
};
RelayedMessage process_relay_recv_locked(DataPlaneState& st, std::span<const uint8_t> frame,
                                         bool via_link, const RelayReplyFn& reply, Instant now,
                                         std::optional<uint32_t> exit_vid,
                                         std::span<uint8_t> scratch) VQ_REQUIRES(st.peers.mu);

// A frame of one of this device's relay clients (at least 1 byte). A registration frame
// is answered with a challenge; only a proof registers.
void relay_server_handle(std::span<const uint8_t> frame, const SockAddr& source, UdpSocket& socket,
                         RelayGroup& relay, Instant now);
// Send frames of one relay client, in the order received, under one lock; their receive
// frames leave afterwards in segmented runs (`gso`).
void relay_server_send_run(std::span<const std::span<const uint8_t>> frames, const SockAddr& source,
                           UdpSocket& socket, bool gso, RelayGroup& relay, Instant now);

// What "wg-rx" holds, and the dispatch of one received datagram.
class RxPath {
  public:
    // `writer`: where the packets for the adapter go; none: written inline. `pool`: where
    // runs of transport messages are decrypted; none: here, one after another.
    explicit RxPath(std::shared_ptr<DataPlaneState> state,
                    std::shared_ptr<AdapterWriter> writer = nullptr,
                    std::shared_ptr<RxOpenPool> pool = nullptr);

    void dispatch(std::span<const uint8_t> datagram, const SockAddr& source, uint64_t& rx_counter);
    // A coalesced receive: datagrams of `segment_size` bytes, the last possibly shorter.
    void dispatch_run(std::span<const uint8_t> run, size_t segment_size, const SockAddr& source,
                      uint64_t& rx_counter);

    DataPlaneState& state() { return *st_; }
    RxOpenPool* pool() { return pool_.get(); }
    AdapterWriter* writer() { return writer_.get(); }

  private:
    // True when the datagram was a STUN answer to one of our requests (taken or not
    // usable); false when it goes on as WireGuard.
    bool take_stun_answer(std::span<const uint8_t> datagram, const SockAddr& source);
    void stun_update(const SockAddr& server, const SockAddr& mapped);
    // Receive frames from the UDP relay link, under one table lock.
    void take_relayed(std::span<const std::span<const uint8_t>> frames, const SockAddr& source);
    bool from_relay_link(const SockAddr& source) const;

    std::shared_ptr<DataPlaneState> st_;
    std::shared_ptr<WgInbound> inbound_;
    std::shared_ptr<AdapterWriter> writer_;
    std::shared_ptr<RxOpenPool> pool_;
    // Answers the challenges of this device's UDP relay.
    std::shared_ptr<relay::RegistrationProver> prover_;
};

// A Binding success response by its first bytes (type, cookie); the sender is not judged.
bool looks_like_stun_answer(std::span<const uint8_t> datagram);

// Seconds between two lines about the same failing receive.
inline constexpr uint64_t kRecvErrorLogSecs = 30;

// The body of "wg-rx": receives until stop. With a pool, runs of transport messages go
// there; anything else waits until the pool has settled what it holds, then is handled
// here.
void run_receive(RxPath& rx);
// The body of "wg-relay-local": until stop or the channel closes.
void run_relay_local(DataPlaneState& st, FrameReceiver& frames);

}  // namespace vq::wg
