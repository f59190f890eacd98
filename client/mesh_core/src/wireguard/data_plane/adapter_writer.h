#pragma once
// Hands decrypted packets to the adapter from a thread of its own. A write to the
// adapter runs the host's whole receive path for the packet (for TCP: the segment's
// processing and the reader's wake-up), which costs about as much as receiving and
// decrypting it; with the write on another core the receive thread keeps up with
// twice the packet rate; with offloads on, joining the packets of one TCP flow into one
// segment saves most of that receive path again. Packets keep their order; a full queue holds the
// receiving thread back briefly and then drops, as a device queue would.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "vq/mesh/utun.h"
#include "wireguard/platform/tun_offload.h"

namespace vq::wg {

class AdapterWriter {
  public:
    static constexpr size_t kSlots = 1024;
    // Room for any packet the overlay's MTU allows; a larger one (a peer may send up
    // to 64 KiB) is written at once by the pushing thread instead.
    static constexpr size_t kSlotBytes = 2048;

    // `idle_wait`: how long the idle writer sleeps before it looks at the queue on its
    // own, in case a wake-up went missing.
    explicit AdapterWriter(std::shared_ptr<platform::TunDevice> tun,
                           std::chrono::milliseconds idle_wait = std::chrono::milliseconds(200));

    // Copies the packets into the queue, in order. Waits up to `patience` for room;
    // returns how many were queued (the rest are dropped).
    size_t push(std::span<const std::span<const uint8_t>> packets,
                std::chrono::milliseconds patience = std::chrono::milliseconds(20));

    // Room for the next packets, in the queue itself, so that a packet can be made right
    // where the writer takes it (a decrypted packet is written there, not copied in):
    // up to `n` slots of kSlotBytes at the queue's end, after waiting up to `patience`
    // for room (fewer, even none, when the queue stays full). They belong to the caller
    // until commit(), which queues them in order; a length of 0 leaves a slot out. One
    // reservation at a time: pushes and other reservations wait for its commit.
    size_t reserve(size_t n, std::chrono::milliseconds patience = std::chrono::milliseconds(20));
    std::span<uint8_t> reserved_slot(size_t i);
    void commit(std::span<const uint32_t> lengths);

    // While a thread holds one of these, its pushes leave the writer asleep until the
    // queue holds kWakeAt packets: the thread has more to push at once, and each wake-up
    // of the writer costs about as much as decrypting a run. The thread calls wake()
    // once it has nothing more at hand.
    class Deferral {
      public:
        explicit Deferral(bool on);
        ~Deferral();
        Deferral(const Deferral&) = delete;
        Deferral& operator=(const Deferral&) = delete;

      private:
        bool was_;
    };
    static constexpr size_t kWakeAt = 128;
    // Wakes the writer for what deferred pushes left queued.
    void wake();

    // The writing thread's body: writes what is queued until close(). Write errors are
    // dropped, as the inline write does.
    void run();
    // Ends run() at once; later pushes are dropped.
    void close();

    size_t queued() const;

  private:
    std::shared_ptr<platform::TunDevice> tun_;
    std::chrono::milliseconds idle_wait_;
    mutable std::mutex mu_;
    std::condition_variable has_packets_;
    std::condition_variable has_room_;
    // Slot i holds len_[i] bytes at data_[i * kSlotBytes]; left uninitialised so that
    // only slots in use occupy memory.
    std::unique_ptr<uint8_t[]> data_;
    std::vector<uint32_t> len_;
    size_t head_ = 0;  // next slot to write to the adapter
    size_t count_ = 0;
    size_t reserved_ = 0;  // slots after the queued ones that a reservation holds
    // The first reserved slot, taken under the lock: the writer moves head_ and count_
    // meanwhile (their sum stays), so the reserving thread must not read them unlocked.
    size_t reserve_base_ = 0;
    bool reserving_ = false;  // a reservation is out
    std::condition_variable reservation_done_;
    bool writer_waiting_ = false;
    bool wake_owed_ = false;  // a deferred push left the writer asleep
    bool closed_ = false;
    // The packets taken at once; the writing thread's alone.
    std::vector<std::span<const uint8_t>> taken_;
};

// Writes the packets to the adapter in order, from the calling thread; with offloads on,
// the TCP packets of one flow among them as one segment. Write errors are dropped.
void write_to_adapter(platform::TunDevice& tun, std::span<const std::span<const uint8_t>> packets);

}  // namespace vq::wg
