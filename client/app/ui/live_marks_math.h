#pragma once
// The maths of the animated marks, as pure functions of the animation phase, so every
// frame can be checked without a screen. Phases run 0 → 1 over a controller's period;
// the live mark's t runs 0 → 5 seconds.

#include <QList>
#include <QPainterPath>
#include <QRgb>
#include <QTransform>

#include <array>

namespace vq::marks {

// The orange of AI activity and live connections.
inline constexpr QRgb kLiveOrange = 0xFFFF9801;
inline constexpr QRgb kHaloViolet = 0xFF8359E5;

// Controller periods, milliseconds.
inline constexpr int kLiveDotMs = 2200;
inline constexpr int kBubbleSpinMs = 1200;
inline constexpr int kBubbleWaveMs = 1150;
inline constexpr int kSpinnerMs = 1200;
inline constexpr int kSweepMs = 1100;
inline constexpr int kLiveMarkMs = 5000;
inline constexpr int kLiveMarkPauseMs = 5000;
inline constexpr int kConnLegsMs = 1800;
inline constexpr int kConnEyesMs = 2200;

// The boxes the two emblems are drawn in: the live mark's layers 106.28 wide and 118 high,
// the connecting mark 118 wide and 106.28 high.
inline constexpr double kEmblemShort = 106.2829525483304;
inline constexpr double kEmblemLong = 118.0;

// x modulo 1, never negative.
double wrap01(double x);

// ---- connection dot: two arcs, offsets 0 and 0.25, fading out over 70 % of the cycle
double liveDotQ(double phase, double offset);
double liveDotArcAlpha(double q);

// ---- room bubble
struct BubbleMetrics {
    double side, radius, tail, dot, icon, gap, stroke, dotAlpha;
};
BubbleMetrics bubbleMetrics(bool sub);
// How far dot i (0..2) has swollen at wave phase `wave`: 0 → 1 → 0 over 60 % of the cycle,
// each dot 3/23 of a cycle after the one before.
double bubbleDotK(double wave, int i);
// The bubble's shape in a side × side box: three corners rounded by R, the bottom-left
// (the tail) by T.
QPainterPath bubblePath(const QRectF& box, double radius, double tail);
// The orbit's outline around a painted box of w × h.
QPainterPath orbitOutline(double w, double h, const BubbleMetrics& m);

// One stroke of the comet: a span of the outline's length and its alpha.
struct CometPiece {
    double from, to;
    double alpha;
};
// The comet at phase t on an outline of length L: 24 pieces covering the 35 % behind the
// head, brightest at the head; a piece across the outline's start comes in two parts.
QList<CometPiece> cometPieces(double t, double length);

// ---- live mark
// The standard ease-in-out curve (cubic Bézier (0.42, 0), (0.58, 1)).
double easeInOut(double x);
double liveMarkEnvelope(double t);
double liveMarkBreath(double t);
double liveMarkBlink(double t);
// Leg i's swing in degrees.
double liveMarkLegAngle(double t, int i);
// The point leg i (0..2, left to right) turns about, and the point eye e (0 left, 1 right)
// closes towards, as fractions of the emblem's width and height.
QPointF liveMarkLegPivot(int i);
QPointF liveMarkEyePivot(int e);
// Where leg i and eye e are drawn at t in an emblem in a box of `size`: the leg turned by its
// swing about its pivot, the eye scaled vertically by the blink about its point.
QTransform liveMarkLegTransform(double t, int i, const QSizeF& size);
QTransform liveMarkEyeTransform(double t, int e, const QSizeF& size);

// ---- the emblem's layers (both marks of the connect landing)
// Where the art sits in a box of `size`: at its own aspect, as large as fits, centred.
// The connecting mark's box is wider than the art and the live mark's a little narrower;
// stretched to the box, the emblem would look wider (or thinner) than the logo beside it.
QRectF emblemArtRect(const QSizeF& box);
// A point of the art's unit box (a pivot) in a box of `size`.
QPointF emblemPoint(QPointF unit, const QSizeF& box);
// The brand art laid out as the emblem's layers in a box of `size`: the head (the cloud,
// its band ends rounded off) fills the art's rectangle; each band is placed so that the middle of
// its top edge, the point it hangs from, sits on its leg's pivot, and each eye so that its centre
// sits on its eye's point. A band turned about its pivot so swings about the point it hangs from,
// and an eye closed or moved about its point stays where it is.
struct EmblemLayers {
    QPainterPath head;
    std::array<QPainterPath, 3> legs;  // left to right: the long, middle and short band
    std::array<QPainterPath, 2> eyes;  // left, right
};
EmblemLayers emblemLayers(const QSizeF& size);

// ---- connecting mark: the legs swing in turn (1.8 s), the eyes look about (2.2 s)
// Leg i's swing in degrees at the legs' phase, each a third of a cycle after the one on
// its left; how far it is out (0..1) sets its glow.
double connLegAngle(double legs, int i);
double connLegGlow(double legs, int i);
// Where the eyes look at the eyes' phase: -1 (left) .. 1 (right); the glow of both.
double connEyeLook(double eyes);
double connEyeGlow(double eyes);
// Leg i turned about its pivot, eye e moved sideways from its point, in a mark of `size`.
QTransform connLegTransform(double legs, int i, const QSizeF& size);
QTransform connEyeTransform(double eyes, int e, const QSizeF& size);

}  // namespace vq::marks
