#pragma once
// Decryption of received transport messages over several cores. One peer's stream is
// otherwise limited by the one thread that receives, decrypts, checks and delivers.
// Flow of one batch (the transport messages of one receive):
//   1. "wg-rx", with `peers` locked: for each message, its session's receiving key
//      (copied), counter and a replay check that marks nothing (stage); the batch's
//      lanes are the peers its messages are for;
//   2. a crypto worker, without any lock: the decryptions, in place;
//   3. for each peer of the batch, once every batch of that peer handed over before
//      this one is done, with `peers` locked again and in the order received: what must
//      stay serial (the replay window's check-and-mark, key confirmation, counters,
//      receive times, path bookkeeping, source check, guest filter, the exit NAT), then
//      the packets go to the adapter writer (settle).
// Each peer's packets thus reach the adapter in the order they were received, and every
// message is judged exactly as the inline path judges it: a duplicate within a batch
// passes step 1 but not step 3, and a message whose tag fails never marks the window.
// Sessions may change or go between steps 1 and 3: step 3 looks them up again by
// receiver index and drops a message whose keys are no longer there.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wireguard/data_plane/adapter_writer.h"
#include "wireguard/data_plane/ordered_pool.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/data_plane/wg_inbound.h"
#include "wireguard/noise/tunnel.h"

namespace vq::wg {

struct RxBatch : LaneBatch {
    // One receive takes at most kReceive bytes; a batch holds up to kRuns of them, so
    // that a busy socket costs one hand-over per several receives.
    static constexpr size_t kReceive = 65535;
    static constexpr size_t kRuns = 4;
    // The datagrams as received, decrypted in place.
    std::vector<uint8_t> buf = std::vector<uint8_t>(kRuns * kReceive);
    size_t used = 0;  // bytes of `buf` that the runs take
    // One receive: its sender, and where its bytes lie.
    struct Run {
        SockAddr source;
        size_t off = 0;
        size_t bytes = 0;
        size_t segment_size = 0;
    };
    std::vector<Run> runs;
    struct Datagram {
        size_t off = 0;
        size_t len = 0;
        size_t run = 0;
    };
    std::vector<Datagram> datagrams;
    // The messages that step 1 let through, the index of each one's datagram and the
    // vid of its peer.
    std::vector<noise::DeferredOpen> opens;
    std::vector<size_t> opened_datagram;
    std::vector<uint32_t> opened_vid;

    std::span<uint8_t> datagram(size_t i) {
        return {buf.data() + datagrams[i].off, datagrams[i].len};
    }
    const SockAddr& source_of(size_t i) const { return runs[datagrams[i].run].source; }
    void clear();
    // Where the next receive goes; empty when the batch has no room for one of `need`
    // bytes (a whole receive, unless said).
    std::span<uint8_t> room(size_t need = kReceive);
    // The receive of `bytes` bytes just made into room(): datagrams of `segment_size`
    // bytes, the last possibly shorter.
    void add_run(const SockAddr& source, size_t bytes, size_t segment_size);
    // Takes the last run out again.
    void drop_last_run();
    std::span<const uint8_t> run_bytes(size_t r) const {
        return {buf.data() + runs[r].off, runs[r].bytes};
    }
    // Whether every datagram of run `r` is a transport message (the only kind the pool
    // takes).
    bool all_transport(size_t r) const;
};

// The receiving thread waits until the pool is idle (wait_idle) before it handles
// anything but a run of transport messages itself, so that handshakes, relay frames and
// the rest keep their place among the data around them.
class RxOpenPool : public OrderedLanes<RxBatch> {
  public:
    // `depth` batches in all (at least 2). `writer`: where the packets go; none:
    // written to the adapter by the settling thread.
    RxOpenPool(std::shared_ptr<DataPlaneState> state, std::shared_ptr<WgInbound> inbound,
               std::shared_ptr<AdapterWriter> writer, std::shared_ptr<CryptoWorkers> workers,
               size_t depth);

    // Step 1 on "wg-rx", then the batch is the pool's. A batch with nothing to open goes
    // back to the free list at once.
    void hand_over(RxBatch* batch);

    // The receive counter of the delivery log; while the pool is idle the receiving
    // thread may use it for what it delivers itself. Settles use it under `peers`.
    uint64_t& rx_counter() { return rx_counter_; }

    // Steps 1 and 3, for the threads above and for tests. settle() with a lane does the
    // messages of that peer; without, all of them.
    void stage(RxBatch& b);
    static void open(RxBatch& b);
    void settle(RxBatch& b, std::optional<uint32_t> lane = std::nullopt);

  private:
    std::shared_ptr<DataPlaneState> st_;
    std::shared_ptr<WgInbound> inbound_;
    std::shared_ptr<AdapterWriter> writer_;
    uint64_t rx_counter_ = 0;
};

}  // namespace vq::wg
