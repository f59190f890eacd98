#pragma once
// The brand artwork as lists of path commands, so it scales, takes any colour and
// can be checked command by command. Both shapes are filled with the default
// (non-zero) rule, never stroked; the paths built here carry that rule.

#include <QPainterPath>
#include <QPointF>
#include <QVector>

#include <span>

namespace vq {

struct VqPathCmd {
    enum Kind { Move, Line, Cubic, Close };
    Kind kind;
    // Move and Line use p[0]; Cubic is (control 1, control 2, end).
    QPointF p[3];
};

inline constexpr int kBrandMarkPartCount = 6;
// Width of the mark's box for a height of 1, and of the word mark's.
inline constexpr qreal kBrandMarkAspect = 0.890974;
inline constexpr qreal kWordmarkAspect = 2.107646;

// Index 0 is the cloud, 1 and 2 the eyes, 3..5 the short, middle and long band;
// coordinates are fractions of the box (x of its width, y of its height).
std::span<const VqPathCmd> brandMarkPartCommands(int part);
// Coordinates are fractions of the drawing height.
std::span<const VqPathCmd> brandWordmarkCommands();

void appendPathCommands(QPainterPath& path, std::span<const VqPathCmd> cmds, qreal sx, qreal sy);

// The six parts as separate paths, in the order above, for a w × h box.
QVector<QPainterPath> brandMarkParts(qreal w, qreal h);
// All six parts in one path.
QPainterPath brandMarkPath(qreal w, qreal h);
// The word mark for a drawing height s (kWordmarkAspect × s wide).
QPainterPath brandWordmarkPath(qreal s);

}  // namespace vq
