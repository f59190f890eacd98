#pragma once
// Sliding replay window over transport counters, a ring of 64-bit blocks in the
// manner of RFC 6479: a check never changes state, so a forged packet (whose tag
// fails after the check) cannot move the window.

#include <array>
#include <cstdint>

#include "messages.h"

namespace vq::wg::noise {

class ReplayWindow {
  public:
    static constexpr uint64_t kBlocks = 64;                  // power of two
    static constexpr uint64_t kWindow = (kBlocks - 1) * 64;  // 4032 counters back

    // True when `counter` has not been seen and is not too old to tell.
    bool check(uint64_t counter) const {
        if (counter >= kRejectAfterMessages) return false;
        if (!any_ || counter > last_) return true;
        if (last_ - counter >= kWindow) return false;
        return ((bits_[(counter >> 6) & (kBlocks - 1)] >> (counter & 63)) & 1) == 0;
    }
    // Only after check() passed and the packet authenticated.
    void mark(uint64_t counter) {
        uint64_t idx = counter >> 6;
        if (!any_ || counter > last_) {
            uint64_t cur = any_ ? (last_ >> 6) : idx;
            uint64_t diff = idx - cur;
            if (!any_) bits_[idx & (kBlocks - 1)] = 0;
            if (diff > kBlocks) diff = kBlocks;
            for (uint64_t i = 1; i <= diff; ++i) bits_[(cur + i) & (kBlocks - 1)] = 0;
            last_ = counter;
            any_ = true;
        }
        bits_[idx & (kBlocks - 1)] |= uint64_t{1} << (counter & 63);
    }
    bool too_old(uint64_t counter) const {
        return any_ && counter <= last_ && last_ - counter >= kWindow;
    }
    uint64_t last() const { return last_; }

  private:
    std::array<uint64_t, kBlocks> bits_{};
    uint64_t last_ = 0;
    bool any_ = false;
};

}  // namespace vq::wg::noise
