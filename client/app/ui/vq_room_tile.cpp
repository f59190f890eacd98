#include "ui/vq_room_tile.h"

#include <QDateTime>

#include "ui/vq_theme.h"

namespace vq {
namespace {

constexpr QRgb kGrey = 0xFF8E8AA0;
constexpr QRgb kRecentBlue = 0xFF4A7FD1;
constexpr qint64 kHourMs = 3600LL * 1000;

class SystemClock final : public VqClock {
  public:
    qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
};

}  // namespace

const VqClock& VqClock::system() {
    static const SystemClock clock;
    return clock;
}

QColor VqRoomTile::freshnessColor(qint64 lastActivityMs, const QColor& fallback,
                                  const VqClock& clock) {
    const QColor grey = QColor::fromRgba(kGrey);
    const QColor faded = lerpColor(fallback, grey, 0.55);
    if (lastActivityMs <= 0) return faded;
    // Whole hours, truncated towards zero like a duration's hour count.
    const qint64 hours = (clock.nowMs() - lastActivityMs) / kHourMs;
    const double days = static_cast<double>(hours) / 24.0;
    if (days <= 3) return VqColors::accent();
    if (days <= 14) return QColor::fromRgba(kRecentBlue);
    if (days <= 60) return grey;
    return faded;
}

QColor VqRoomTile::subTone(const QColor& a, const QColor& b) {
    return lerpColor(b, a, 0.28);
}

}  // namespace vq
