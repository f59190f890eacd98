#pragma once
// Injected time. Code that decides on elapsed time takes a Clock so that tests can
// run long rules (30 s, 90 s, 540 s) without waiting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vq {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using SysTime = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;         // monotonic
    virtual SysTime system_now() const = 0;  // wall clock
};

class SystemClock final : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    SysTime system_now() const override { return std::chrono::system_clock::now(); }
    static std::shared_ptr<Clock> shared();
};

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public Clock {
  public:
    FakeClock() : mono_(1'000'000'000), wall_(1'700'000'000LL * 1'000'000'000LL) {}
    Instant now() const override { return Instant(std::chrono::nanoseconds(mono_.load())); }
    SysTime system_now() const override {
        return SysTime(
            std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(wall_.load())));
    }
    void advance(Duration d) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        mono_ += ns;
        wall_ += ns;
    }
    void set_wall(SysTime t) {
        wall_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }

  private:
    std::atomic<int64_t> mono_;
    std::atomic<int64_t> wall_;
};

inline int64_t unix_seconds(SysTime t) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

}  // namespace vq
