#pragma once
// The maths of the animated marks, as pure functions of the animation phase, so every
// frame can be checked without a screen. Phases run 0 → 1 over a controller's period;
// the live mark's t runs 0 → 5 seconds.

#include <QList>
#include <QPainterPath>
#include <QRgb>
#include <QTransform>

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
// Where leg i and eye e are drawn at t in an emblem of `size`: the leg turned by its
// swing about its pivot, the eye scaled vertically by the blink about its point.
QTransform liveMarkLegTransform(double t, int i, const QSizeF& size);
QTransform liveMarkEyeTransform(double t, int e, const QSizeF& size);

}  // namespace vq::marks
