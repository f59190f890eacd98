#pragma once
// Wall-clock seam for UI code that shows ages (room activity, "last seen"), so tests
// can fix "now".

#include <QtGlobal>

namespace vq {

class VqClock {
  public:
    virtual ~VqClock() = default;
    // Milliseconds since the Unix epoch.
    virtual qint64 nowMs() const = 0;
    static const VqClock& system();
};

class VqFixedClock final : public VqClock {
  public:
    explicit VqFixedClock(qint64 nowMs) : now_(nowMs) {}
    qint64 nowMs() const override { return now_; }
    void set(qint64 nowMs) { now_ = nowMs; }

  private:
    qint64 now_;
};

}  // namespace vq
