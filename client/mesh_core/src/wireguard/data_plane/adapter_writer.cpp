#include "wireguard/data_plane/adapter_writer.h"

#include <algorithm>
#include <cstring>

namespace vq::wg {

namespace {

thread_local bool t_deferring = false;

}  // namespace

AdapterWriter::Deferral::Deferral(bool on) : was_(t_deferring) {
    t_deferring = on;
}

AdapterWriter::Deferral::~Deferral() {
    t_deferring = was_;
}

void AdapterWriter::wake() {
    bool wake = false;
    {
        std::lock_guard g(mu_);
        wake = wake_owed_ && writer_waiting_ && count_ > 0;
        wake_owed_ = false;
    }
    if (wake) has_packets_.notify_one();
}

AdapterWriter::AdapterWriter(std::shared_ptr<platform::TunDevice> tun,
                             std::chrono::milliseconds idle_wait)
    : tun_(std::move(tun)),
      idle_wait_(idle_wait),
      data_(new uint8_t[kSlots * kSlotBytes]),
      len_(kSlots, 0) {}

size_t AdapterWriter::reserve(size_t n, std::chrono::milliseconds patience) {
    std::unique_lock lk(mu_);
    reservation_done_.wait(lk, [&] { return closed_ || !reserving_; });
    if (closed_ || n == 0) return 0;
    if (count_ == kSlots &&
        !has_room_.wait_for(lk, patience, [&] { return closed_ || count_ < kSlots; }))
        return 0;
    if (closed_) return 0;
    reserving_ = true;
    reserved_ = std::min(n, kSlots - count_);
    reserve_base_ = (head_ + count_) % kSlots;
    return reserved_;
}

std::span<uint8_t> AdapterWriter::reserved_slot(size_t i) {
    // The slots lie beyond what the writer may touch until they are committed.
    size_t slot = (reserve_base_ + i) % kSlots;
    return {data_.get() + slot * kSlotBytes, kSlotBytes};
}

void AdapterWriter::commit(std::span<const uint32_t> lengths) {
    std::unique_lock lk(mu_);
    if (!reserving_) return;
    size_t n = std::min(lengths.size(), reserved_);
    size_t used = 0;
    for (size_t i = 0; i < n; ++i) {
        len_[(head_ + count_ + i) % kSlots] = lengths[i];
        used += lengths[i] != 0;
    }
    // A run without a single packet for the adapter leaves the queue as it was.
    if (used != 0) count_ += n;
    reserved_ = 0;
    reserving_ = false;
    bool wake = writer_waiting_ && count_ > 0;
    if (wake && t_deferring && count_ < kWakeAt) {
        wake_owed_ = true;
        wake = false;
    }
    if (wake) wake_owed_ = false;
    lk.unlock();
    reservation_done_.notify_all();
    if (wake) has_packets_.notify_one();
}

size_t AdapterWriter::push(std::span<const std::span<const uint8_t>> packets,
                           std::chrono::milliseconds patience) {
    size_t queued = 0;
    std::unique_lock lk(mu_);
    reservation_done_.wait(lk, [&] { return closed_ || !reserving_; });
    if (closed_) return 0;
    // A lone packet while the writer sleeps (light traffic: a ping, a keystroke) is
    // written at once; waking the writer would only add its wake-up to the latency. The
    // order holds: nothing is queued, and this thread queues nothing before the write
    // returns.
    if (packets.size() == 1 && count_ == 0 && writer_waiting_) {
        lk.unlock();
        (void)tun_->write_packet(packets[0]);
        return 1;
    }
    for (const auto& p : packets) {
        if (p.size() > kSlotBytes) {
            // Rare and large: written here, outside the lock.
            lk.unlock();
            (void)tun_->write_packet(p);
            lk.lock();
            ++queued;
            continue;
        }
        if (count_ == kSlots &&
            !has_room_.wait_for(lk, patience, [&] { return closed_ || count_ < kSlots; }))
            break;
        if (closed_) break;
        size_t slot = (head_ + count_) % kSlots;
        std::memcpy(data_.get() + slot * kSlotBytes, p.data(), p.size());
        len_[slot] = static_cast<uint32_t>(p.size());
        ++count_;
        ++queued;
    }
    // The writer is woken after the lock is let go, so that it does not wake only to
    // wait for the lock.
    bool wake = writer_waiting_ && count_ > 0;
    if (wake && t_deferring && count_ < kWakeAt) {
        wake_owed_ = true;
        wake = false;
    }
    if (wake) wake_owed_ = false;
    lk.unlock();
    if (wake) has_packets_.notify_one();
    return queued;
}

void AdapterWriter::close() {
    {
        std::lock_guard g(mu_);
        closed_ = true;
    }
    has_packets_.notify_all();
    has_room_.notify_all();
    reservation_done_.notify_all();
}

void AdapterWriter::run() {
    std::unique_lock lk(mu_);
    while (!closed_) {
        if (count_ == 0) {
            writer_waiting_ = true;
            has_packets_.wait_for(lk, idle_wait_);
            writer_waiting_ = false;
            continue;
        }
        // The slots [head_, head_ + n) belong to this thread until they are released;
        // the pushing thread only fills slots after them.
        size_t first = head_;
        size_t n = count_;
        lk.unlock();
        auto packet = [&](size_t i) {
            size_t slot = (first + i) % kSlots;
            return std::span<const uint8_t>(data_.get() + slot * kSlotBytes, len_[slot]);
        };
        // A slot a reservation left out has no packet.
        taken_.clear();
        for (size_t i = 0; i < n; ++i)
            if (!packet(i).empty()) taken_.push_back(packet(i));
        write_to_adapter(*tun_, taken_);
        lk.lock();
        head_ = (head_ + n) % kSlots;
        count_ -= n;
        has_room_.notify_one();
    }
}

void write_to_adapter(platform::TunDevice& tun, std::span<const std::span<const uint8_t>> packets) {
    if (!tun.offloads()) {
        for (const auto& p : packets) (void)tun.write_packet(p);
        return;
    }
    thread_local tun_offload::Coalescer coalescer;
    coalescer.clear();
    for (const auto& p : packets) coalescer.add(p);
    // Written in pieces straight from where the packets lie: a joined segment is not
    // copied together first.
    for (size_t i = 0; i < coalescer.size(); ++i)
        (void)tun.write_frame_parts(coalescer.frame_parts(i));
}

size_t AdapterWriter::queued() const {
    std::lock_guard g(mu_);
    return count_;
}

}  // namespace vq::wg
