#pragma once
// The outbound path. "wg-tx" flow:
//   1. read the packets waiting on the adapter, up to a batch;
//   2. with `peers` locked, find each packet's peer by its routes (else the exit peer in
//      use) and give it that peer's message header and counter;
//   3. without the lock, encrypt the batch: on this thread, or on a crypto worker while
//      this one reads the next batch;
//   4. send, each peer's batches in the order they were read: datagrams for confirmed
//      endpoints in segmented runs, the rest to every candidate endpoint, then through
//      this device's own relay table or its relay link.
// The exit NAT's replies take steps 2 to 4 in batches of their own, on the NAT's emit
// thread (exit_gateway.h). The other senders of the data plane (peer table update,
// upkeep, network change) use `send_to_peer` for step 4.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vq/common/clock.h"
#include "vq/common/hex.h"
#include "vq/mesh/utun.h"
#include "wireguard/data_plane/ordered_pool.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/noise/tunnel.h"
#include "wireguard/udp_batch.h"

namespace vq::wg {

// One encrypted message with what is needed to choose its path, copied from the
// peer's record under the table lock.
struct Encapsulated {
    std::vector<SockAddr> candidates;  // filled only when `endpoint` is absent
    std::vector<uint8_t> datagram;
    std::optional<SockAddr> endpoint;
    Key32 public_key{};
    SharedUdpSocket punched_socket;
    uint32_t vid = 0;
    bool relay_ok = false;
};

// How step 2 finds the peer of a batch's packet `i`, with the table locked; nullptr:
// none (the packet is dropped).
class PeerOf {
  public:
    virtual PeerSession* find(PeersGroup& peers, size_t i, std::span<const uint8_t> packet)
        VQ_REQUIRES(peers.mu) = 0;

  protected:
    ~PeerOf() = default;
};

// The outbound path's working set: packets read from the adapter, staged in one pass
// under the table lock, encrypted, then sent. Allocated once per batch of the pipeline
// (or once for "wg-tx" without it).
//
// Each packet is read (or cut from a large segment) straight to where its datagram
// will lie in `out`, 16 bytes in, and is sealed there: the datagrams of a batch lie back
// to back, and no packet is copied on its way to the socket.
struct TxBatch : LaneBatch {
    // Room for the packets of two large segments from the adapter.
    static constexpr size_t kMax = 128;
    static constexpr size_t kSlot = platform::kTunReadLimit;
    using Direct = udp_batch::Datagram;
    // Where packet i lies: its datagram at out[off, off + len + 32), the packet 16 in.
    struct Placed {
        size_t off = 0;
        size_t len = 0;
    };
    // A datagram for a peer without a confirmed endpoint, and that peer's paths.
    struct Unconfirmed {
        size_t off = 0;
        size_t len = 0;
        size_t peer = 0;  // index into `unconfirmed_peers`
    };
    struct PeerPaths {
        uint32_t vid = 0;
        Key32 public_key{};
        std::vector<SockAddr> candidates;
        bool relay_ok = false;
    };
    std::array<Placed, kMax> at{};
    size_t count = 0;
    size_t used = 0;  // bytes of `out` that the batch's packets take
    // The datagrams, back to back (a packet that is dropped leaves a gap).
    std::vector<uint8_t> out = std::vector<uint8_t>(kMax * (kSlot + 64));
    std::vector<Direct> direct;
    std::vector<uint32_t> direct_vid;  // the peer of each of `direct`
    std::vector<Unconfirmed> unconfirmed;
    std::vector<PeerPaths> unconfirmed_peers;
    // Messages that take a punched socket, and where their datagrams lie in `out`.
    std::vector<Encapsulated> other;
    std::vector<std::pair<size_t, size_t>> other_at;
    // Messages made apart from `out`: handshake initiations of peers without keys.
    std::vector<Encapsulated> made;
    // The encryption that step 3 owes.
    std::vector<noise::DeferredSeal> seals;
    // What step 2 made of each packet: its peer, if one was found, and the bytes that go
    // to it (0: none, the session keeps the packet or has nothing to send).
    struct Staged {
        std::optional<uint32_t> vid;
        size_t bytes = 0;
    };
    std::array<Staged, kMax> staged{};

    // Room for the next packet (at most kSlot bytes); place() records it.
    std::span<uint8_t> next_slot() { return {out.data() + used + 16, kSlot}; }
    void place(size_t len) {
        at[count++] = Placed{used, len};
        used += len + 32;
    }
    void reset() {
        count = 0;
        used = 0;
    }
    std::span<uint8_t> packet(size_t i) { return {out.data() + at[i].off + 16, at[i].len}; }
    // Step 2 (which fills `lanes`), then step 3.
    void encapsulate(DataPlaneState& st, Instant now);
    // Step 2 for packets from the adapter, or for packets whose peers `peer_of` finds.
    void stage(DataPlaneState& st, Instant now);
    void stage(DataPlaneState& st, Instant now, PeerOf& peer_of);
    void seal();
    // Step 4 for the whole batch, or for the datagrams of one peer (`vid`): the sends of
    // different peers of one batch may run at once.
    void send(DataPlaneState& st, Instant now);
    void send(DataPlaneState& st, Instant now, uint32_t vid);

  private:
    void note_lane(uint32_t vid);
    // What send_to_peer does for one message, for the batch's datagrams of `vid` (all
    // with nullopt) and in runs: every candidate endpoint, then this device's own relay
    // table or the relay link.
    void send_unconfirmed(DataPlaneState& st, Instant now, std::optional<uint32_t> vid);
    void send_part(DataPlaneState& st, Instant now, std::optional<uint32_t> vid);
};

// Batches between "wg-tx" and the crypto workers: taken empty and filled by the reader,
// sealed by whichever worker is free, sent for each peer in the order they were read
// (so one peer's packets keep their order on the wire).
class TxPipeline : public OrderedLanes<TxBatch> {
  public:
    TxPipeline(std::shared_ptr<DataPlaneState> st, std::shared_ptr<CryptoWorkers> workers,
               size_t depth)
        : OrderedLanes(
              std::move(workers), depth, [](TxBatch& b) { b.seal(); },
              [st](TxBatch& b, uint32_t vid) { b.send(*st, st->now(), vid); }) {}
};

// Crypto workers beside the two packet threads, from the setting
// `CORVANE_CRYPTO_THREADS`: unset or empty, kDefaultCryptoThreads; 0, none (each
// direction's own thread then does its crypto); never more than all cores but two, nor
// kMaxCryptoThreads. nullopt: the setting is not a number.
inline constexpr size_t kMaxCryptoThreads = 8;
inline constexpr size_t kDefaultCryptoThreads = 4;
std::optional<size_t> crypto_threads_from(const char* setting, unsigned cores);

// Steps 2 to 4 for one packet.
std::optional<Encapsulated> route_and_encapsulate(DataPlaneState& st,
                                                  std::span<const uint8_t> packet, Instant now);
void send_one(DataPlaneState& st, const Encapsulated& msg, Instant now);

// To the confirmed endpoint alone; else to every candidate, then through this device's
// own forwarding table (`relay`, may be null) or, when `relay_ok`, the relay link.
void send_to_peer(UdpSocket& send_socket, const std::optional<RelayLink>& relay_link,
                  RelayGroup* relay, UdpSocket& main_socket, const Key32& public_key,
                  const std::optional<SockAddr>& endpoint, std::span<const SockAddr> candidates,
                  std::span<const uint8_t> datagram, bool relay_ok);

// The body of "wg-tx": until stop. With a pipeline, sealing and sending are left to
// its threads.
void run_outbound(DataPlaneState& st, TxPipeline* pipeline = nullptr);

}  // namespace vq::wg
