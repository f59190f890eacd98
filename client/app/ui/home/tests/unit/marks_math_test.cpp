#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "ui/live_marks_math.h"

using namespace vq::marks;

namespace {

TEST(MarksMath, LiveDotArcAlpha) {
    const struct {
        double q, alpha;
    } cases[] = {
        {0, 0.65}, {0.69, 0.65 - 0.55 * 0.69 / 0.7}, {0.7, 0.1}, {0.99, 0.1 + 0.55 * 0.29 / 0.3}};
    for (const auto& c : cases) EXPECT_NEAR(liveDotArcAlpha(c.q), c.alpha, 1e-12) << c.q;
    // Fading out over 70 % and back in over 30 %: just below 0.7 it is almost gone.
    EXPECT_NEAR(liveDotArcAlpha(0.69), 0.1079, 1e-4);
    // The outer arc runs a quarter cycle behind; q never goes negative.
    EXPECT_DOUBLE_EQ(liveDotQ(0.1, 0.25), 0.85);
    EXPECT_DOUBLE_EQ(liveDotQ(0.3, 0.25), 0.3 - 0.25);
    EXPECT_DOUBLE_EQ(liveDotQ(0.0, 0.0), 0.0);
}

TEST(MarksMath, BubbleDots) {
    const struct {
        double wave;
        int i;
        double k;
    } cases[] = {
        {0.0, 0, 0.0},
        {0.15, 0, 0.5},
        {0.3, 0, 1.0},
        {0.45, 0, 0.5},
        {0.6, 0, 0.0},
        {0.9, 0, 0.0},
        {3.0 / 23 + 0.3, 1, 1.0},
        {0.05, 2, 0.0},  // the third dot's cycle has not begun
        {6.0 / 23 + 0.15, 2, 0.5},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(bubbleDotK(c.wave, c.i), c.k, 1e-9) << c.wave << " dot " << c.i;
    const BubbleMetrics top = bubbleMetrics(false), sub = bubbleMetrics(true);
    EXPECT_EQ(top.side, 30);
    EXPECT_EQ(sub.side, 22);
    EXPECT_EQ(sub.dot, 3);
    EXPECT_EQ(sub.stroke, 1.5);
}

// The comet's pieces cover exactly the 35 % of the outline behind the head: in two parts
// where the head has just passed the start, with no gap and no overlap.
TEST(MarksMath, CometPiecesWrapWithoutGap) {
    const double L = 200;
    for (double t : {0.0, 0.05, 0.2, 0.5, 0.999}) {
        SCOPED_TRACE(t);
        const QList<CometPiece> pieces = cometPieces(t, L);
        double covered = 0;
        int wrapped = 0;
        for (const CometPiece& p : pieces) {
            EXPECT_GE(p.from, 0);
            EXPECT_LE(p.to, L + 1e-9);
            EXPECT_LT(p.from, p.to + 1e-12);
            covered += p.to - p.from;
            if (p.to == L) ++wrapped;
        }
        EXPECT_NEAR(covered, 0.35 * L, 1e-9);
        EXPECT_LE(pieces.size(), 48);
        if (t == 0.05) {
            EXPECT_GT(wrapped, 0);
            EXPECT_GT(pieces.size(), 24);
        }
    }
    // At t 0.05 the piece across the start: [0, end] and [start + L, L] meet at the start.
    const QList<CometPiece> pieces = cometPieces(0.05, L);
    const double seg = 0.35 * L / 24;
    const double head = 0.05 * L;
    bool found = false;
    for (qsizetype k = 0; k + 1 < pieces.size(); ++k) {
        if (pieces[k].from == 0 && pieces[k + 1].to == L) {
            found = true;
            EXPECT_DOUBLE_EQ(pieces[k].alpha, pieces[k + 1].alpha);
            EXPECT_NEAR(pieces[k].to + (L - pieces[k + 1].from), seg, 1e-9);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_DOUBLE_EQ(cometPieces(0.05, L).first().to, head);
    EXPECT_DOUBLE_EQ(cometPieces(0.05, L).first().alpha, 1.0);
}

TEST(MarksMath, LiveMarkCurves) {
    EXPECT_NEAR(liveMarkBlink(3.47), 0.08, 1e-9);
    EXPECT_DOUBLE_EQ(liveMarkBlink(3.39), 1.0);
    EXPECT_DOUBLE_EQ(liveMarkBlink(3.54), 1.0);
    EXPECT_NEAR(liveMarkBlink(3.4), 1.0, 1e-9);
    EXPECT_NEAR(liveMarkBlink(3.435), 0.54, 1e-9);

    EXPECT_NEAR(easeInOut(0), 0, 1e-12);
    EXPECT_NEAR(easeInOut(1), 1, 1e-9);
    EXPECT_NEAR(easeInOut(0.5), 0.5, 1e-6);
    EXPECT_LT(easeInOut(0.2), 0.2);  // slow in
    EXPECT_NEAR(liveMarkEnvelope(0), 0, 1e-9);
    EXPECT_NEAR(liveMarkEnvelope(0.7), 1, 1e-9);
    EXPECT_DOUBLE_EQ(liveMarkEnvelope(2.5), 1);
    EXPECT_NEAR(liveMarkEnvelope(5), 0, 1e-9);
    EXPECT_NEAR(liveMarkEnvelope(4.65), easeInOut(0.5), 1e-9);

    EXPECT_NEAR(liveMarkBreath(2.5), 1, 1e-12);
    EXPECT_NEAR(liveMarkBreath(0), 0, 1e-12);

    // Legs swing by sin(2π(t − 0.8 i)/5) · 5 · envelope degrees.
    const struct {
        double t;
        int i;
        double deg;
    } legs[] = {{1.25, 0, 5.0}, {2.05, 1, 5.0}, {2.5, 0, 0.0},
                {2.85, 2, 5.0}, {0.0, 0, 0.0},  {3.75, 0, -5.0}};
    for (const auto& l : legs)
        EXPECT_NEAR(liveMarkLegAngle(l.t, l.i), l.deg, 1e-9) << l.t << " leg " << l.i;
}

// Each leg turns about its own pivot and each eye closes towards its own point: the
// pivot stays put, and a point 20 below the pivot swings by the leg's angle.
TEST(MarksMath, LiveMarkLegsAndEyesTurnAboutTheirPoints) {
    const QSizeF emblem(106.2829525483304, 118);
    const struct {
        int leg;
        double t;
        QPointF pivot;  // fractions of the emblem
    } legs[] = {{0, 1.25, {0.352, 0.457}},
                {1, 2.05, {0.562, 0.457}},
                {2, 2.85, {0.773, 0.457}},
                {0, 3.75, {0.352, 0.457}},
                {2, 0.0, {0.773, 0.457}}};
    for (const auto& l : legs) {
        SCOPED_TRACE(l.leg);
        EXPECT_EQ(liveMarkLegPivot(l.leg), l.pivot);
        const QPointF at(l.pivot.x() * emblem.width(), l.pivot.y() * emblem.height());
        const QTransform m = liveMarkLegTransform(l.t, l.leg, emblem);
        const QPointF still = m.map(at);
        EXPECT_NEAR(still.x(), at.x(), 1e-9);
        EXPECT_NEAR(still.y(), at.y(), 1e-9);
        const double a = liveMarkLegAngle(l.t, l.leg) * std::numbers::pi / 180;
        const QPointF below = m.map(at + QPointF(0, 20));
        EXPECT_NEAR(below.x(), at.x() - 20 * std::sin(a), 1e-9);
        EXPECT_NEAR(below.y(), at.y() + 20 * std::cos(a), 1e-9);
    }
    const struct {
        int eye;
        QPointF point;
    } eyes[] = {{0, {0.2439, 0.359}}, {1, {0.4902, 0.359}}};
    for (const auto& e : eyes) {
        SCOPED_TRACE(e.eye);
        EXPECT_EQ(liveMarkEyePivot(e.eye), e.point);
        const QPointF at(e.point.x() * emblem.width(), e.point.y() * emblem.height());
        for (double t : {1.0, 3.47}) {
            const QTransform m = liveMarkEyeTransform(t, e.eye, emblem);
            EXPECT_NEAR(m.map(at).y(), at.y(), 1e-9);
            const QPointF off = m.map(at + QPointF(3, 10));
            EXPECT_NEAR(off.x(), at.x() + 3, 1e-9);
            EXPECT_NEAR(off.y(), at.y() + 10 * liveMarkBlink(t), 1e-9);
        }
    }
}

}  // namespace
