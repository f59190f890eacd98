#pragma once
// Decryption of received transport messages over several cores. One peer's stream is
// otherwise limited by the one thread that receives, decrypts, checks and delivers.
// Flow of one batch (the transport messages of one receive):
//   1. "wg-rx", with `peers` locked: for each message, its session's receiving key
//      (copied), counter and a replay check that marks nothing (stage);
//   2. a "wg-open" thread, without any lock: the decryptions, in place;
//   3. the same thread, once every batch handed over before this one is done, with
//      `peers` locked again and in the order received: what must stay serial (the
//      replay window's check-and-mark, key confirmation, counters, receive times, path
//      bookkeeping, source check, guest filter, the exit NAT), then the packets go to the
//      adapter writer (settle).
// Batches thus reach the adapter in the order they were received, and every message is
// judged exactly as the inline path judges it: a duplicate within a batch passes step 1
// but not step 3, and a message whose tag fails never marks the window. Sessions may
// change or go between steps 1 and 3: step 3 looks them up again by receiver index and
// drops a message whose keys are no longer there.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wireguard/data_plane/adapter_writer.h"
#include "wireguard/data_plane/ordered_pool.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/data_plane/wg_inbound.h"
#include "wireguard/noise/tunnel.h"

namespace vq::wg {

struct RxBatch {
    static constexpr size_t kBuffer = 65535;
    // The datagrams as received (one coalesced receive), decrypted in place.
    std::vector<uint8_t> buf = std::vector<uint8_t>(kBuffer);
    SockAddr source;
    struct Datagram {
        size_t off = 0;
        size_t len = 0;
    };
    std::vector<Datagram> datagrams;
    // The messages that step 1 let through, and the index of each one's datagram.
    std::vector<noise::DeferredOpen> opens;
    std::vector<size_t> opened_datagram;
    std::vector<std::span<const uint8_t>> to_write;
    uint64_t seq = 0;

    std::span<uint8_t> datagram(size_t i) {
        return {buf.data() + datagrams[i].off, datagrams[i].len};
    }
    // The datagrams of a coalesced receive of `bytes` bytes in `buf`.
    void cut(size_t bytes, size_t segment_size);
    // Whether every datagram is a transport message (the only kind the pool takes).
    bool all_transport() const;
};

// The receiving thread waits until the pool is idle (wait_idle) before it handles
// anything but a run of transport messages itself, so that handshakes, relay frames and
// the rest keep their place among the data around them.
class RxOpenPool : public OrderedPool<RxBatch> {
  public:
    // `depth` batches in all (at least 2). `writer`: where the packets go; none:
    // written to the adapter by the settling thread.
    RxOpenPool(std::shared_ptr<DataPlaneState> state, std::shared_ptr<WgInbound> inbound,
               std::shared_ptr<AdapterWriter> writer, size_t depth);

    // Step 1 on "wg-rx", then the batch is the pool's. A batch with nothing to open goes
    // back to the free list at once.
    void hand_over(RxBatch* batch);

    // A "wg-open" thread's body: until close().
    void run_opener() {
        run_worker([](RxBatch& b) { open(b); }, [this](RxBatch& b) { settle(b); });
    }

    // The receive counter of the delivery log; while the pool is idle the receiving
    // thread may use it for what it delivers itself.
    uint64_t& rx_counter() { return rx_counter_; }

    // Steps 1 and 3, for the threads above and for tests.
    void stage(RxBatch& b);
    static void open(RxBatch& b);
    void settle(RxBatch& b);

  private:
    std::shared_ptr<DataPlaneState> st_;
    std::shared_ptr<WgInbound> inbound_;
    std::shared_ptr<AdapterWriter> writer_;
    uint64_t rx_counter_ = 0;
};

}  // namespace vq::wg
