#pragma once
// The kit's wall-clock seam (VqClock) over the app's one time source, so colours that age
// (room freshness) follow the same injected clock as everything else of the shell.

#include "ui/vq_clock.h"
#include "util/app_time.h"

namespace vq::home {

class AppTimeClock final : public VqClock {
  public:
    explicit AppTimeClock(const app::AppTime& time) : time_(time) {}
    qint64 nowMs() const override { return time_.nowMs(); }

  private:
    const app::AppTime& time_;
};

}  // namespace vq::home
