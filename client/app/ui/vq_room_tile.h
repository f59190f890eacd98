#pragma once
// Colours of the room list: how fresh a room's last activity is, and the muted tone
// of a tile's secondary text.

#include <QColor>

#include "ui/vq_clock.h"

namespace vq {

class VqRoomTile {
  public:
    VqRoomTile() = delete;
    // `lastActivityMs`: milliseconds since the epoch, 0 or less when unknown.
    // Within 3 days the accent, within 14 a blue, within 60 grey; older or unknown,
    // `fallback` 55 % of the way towards grey.
    static QColor freshnessColor(qint64 lastActivityMs, const QColor& fallback,
                                 const VqClock& clock = VqClock::system());
    // 28 % of the way from b to a.
    static QColor subTone(const QColor& a, const QColor& b);
};

}  // namespace vq
