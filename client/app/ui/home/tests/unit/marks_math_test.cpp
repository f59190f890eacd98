#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include <QPainterPath>

#include "ui/brand_paths.h"
#include "ui/live_marks_math.h"

using namespace vq::marks;
using vq::kBrandMarkAspect;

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
        const QPointF at = emblemPoint(l.pivot, emblem);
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
        const QPointF at = emblemPoint(e.point, emblem);
        for (double t : {1.0, 3.47}) {
            const QTransform m = liveMarkEyeTransform(t, e.eye, emblem);
            EXPECT_NEAR(m.map(at).y(), at.y(), 1e-9);
            const QPointF off = m.map(at + QPointF(3, 10));
            EXPECT_NEAR(off.x(), at.x() + 3, 1e-9);
            EXPECT_NEAR(off.y(), at.y() + 10 * liveMarkBlink(t), 1e-9);
        }
    }
}

// The middle of the top edge of a band: the point it hangs from.
QPointF hangOf(const QPainterPath& band) {
    double top = 1e9;
    for (int k = 0; k < band.elementCount(); ++k) top = std::min(top, band.elementAt(k).y);
    double sum = 0;
    int n = 0;
    for (int k = 0; k < band.elementCount(); ++k)
        if (std::abs(band.elementAt(k).y - top) < 1e-9) {
            sum += band.elementAt(k).x;
            ++n;
        }
    return {sum / n, top};
}

void expectAt(QPointF got, QPointF want, const char* what) {
    EXPECT_NEAR(got.x(), want.x(), 1e-6) << what;
    EXPECT_NEAR(got.y(), want.y(), 1e-6) << what;
}

// Both emblems draw the art's bands hanging from the points their legs turn about, so a
// band swings about where it hangs and nothing slides; each eye is centred on its point,
// so it closes (the live mark) or looks about (the connecting mark) from there. The live
// mark's box is 106.28 wide and 118 high, the connecting mark's 118 wide and 106.28 high.
TEST(MarksMath, EmblemBandsHangWhereTheyTurn) {
    const struct {
        const char* mark;
        QSizeF box;
        std::function<QTransform(double, int, const QSizeF&)> leg, eye;
        std::vector<double> phases;
    } marks[] = {
        {"live mark",
         {kEmblemShort, kEmblemLong},
         liveMarkLegTransform,
         liveMarkEyeTransform,
         {0.0, 0.9, 1.25, 2.5, 3.47, 4.6}},
        {"connecting mark",
         {kEmblemLong, kEmblemShort},
         connLegTransform,
         connEyeTransform,
         {0.0, 0.125, 0.25, 0.4, 0.5, 0.75, 0.9}},
    };
    for (const auto& m : marks) {
        SCOPED_TRACE(m.mark);
        const EmblemLayers layers = emblemLayers(m.box);
        EXPECT_TRUE(QRectF(QPointF(0, 0), m.box)
                        .adjusted(-1, -1, 1, 1)
                        .contains(layers.head.boundingRect()));
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const QPointF pivot = emblemPoint(liveMarkLegPivot(i), m.box);
            const QPointF hang = hangOf(layers.legs[i]);
            expectAt(hang, pivot, "the band hangs from its pivot");
            for (double t : m.phases)
                expectAt(m.leg(t, i, m.box).map(hang), pivot, "and stays there as it swings");
        }
        for (int e = 0; e < 2; ++e) {
            SCOPED_TRACE(e);
            const QPointF point = emblemPoint(liveMarkEyePivot(e), m.box);
            expectAt(layers.eyes[e].boundingRect().center(), point, "the eye sits on its point");
            for (double t : m.phases) {
                const QPointF moved =
                    m.eye(t, e, m.box).map(layers.eyes[e]).boundingRect().center();
                EXPECT_NEAR(moved.y(), point.y(), 1e-6) << "never up or down";
            }
        }
    }
    // The connecting mark's legs swing in turn, a third of a cycle apart, 7° out at most;
    // its eyes look a fortieth of the emblem's width each way.
    EXPECT_NEAR(connLegAngle(0.25, 0), 7, 1e-9);
    EXPECT_NEAR(connLegAngle(0.25 + 1 / 3.0, 1), 7, 1e-9);
    EXPECT_NEAR(connLegAngle(0.25 + 2 / 3.0, 2), 7, 1e-9);
    EXPECT_NEAR(connLegAngle(0.0, 0), 0, 1e-9);
    EXPECT_NEAR(connLegGlow(0.75, 0), 1, 1e-9);
    EXPECT_NEAR(connEyeTransform(0.25, 0, {kEmblemLong, kEmblemShort}).dx(),
                0.025 * kEmblemShort * kBrandMarkAspect, 1e-9);
}

// The emblem keeps the logo's proportions whatever box it is given: the connecting
// mark's box (wider than the art) and the live mark's (a little narrower) both hold the
// art at its own aspect, as large as fits and centred, so the emblem beside the logo and
// the live mark is the same shape, neither stretched nor squeezed.
TEST(MarksMath, EmblemKeepsTheArtsAspect) {
    // The head laid out in a box of exactly the art's aspect: the shape to keep.
    const QRectF plain = emblemLayers({kBrandMarkAspect * 100, 100}).head.boundingRect();
    const double plainAspect = plain.width() / plain.height();
    const struct {
        const char* mark;
        QSizeF box;
    } boxes[] = {
        {"connecting mark", {kEmblemLong, kEmblemShort}},
        {"live mark", {kEmblemShort, kEmblemLong}},
        {"a square", {80, 80}},
        {"a flat strip", {300, 40}},
    };
    for (const auto& b : boxes) {
        SCOPED_TRACE(b.mark);
        const QRectF art = emblemArtRect(b.box);
        EXPECT_NEAR(art.width() / art.height(), kBrandMarkAspect, 1e-9);
        EXPECT_NEAR(art.center().x(), b.box.width() / 2, 1e-9);
        EXPECT_NEAR(art.center().y(), b.box.height() / 2, 1e-9);
        // As large as fits: it touches the box on one axis and stays inside on the other.
        EXPECT_TRUE(std::abs(art.width() - b.box.width()) < 1e-9 ||
                    std::abs(art.height() - b.box.height()) < 1e-9);
        EXPECT_LE(art.width(), b.box.width() + 1e-9);
        EXPECT_LE(art.height(), b.box.height() + 1e-9);

        const EmblemLayers layers = emblemLayers(b.box);
        const QRectF head = layers.head.boundingRect();
        EXPECT_NEAR(head.width() / head.height(), plainAspect, 1e-3) << "the head's shape";
        // Every layer, the bands and eyes too, is the plain layout scaled evenly.
        const double k = art.height() / 100;
        const EmblemLayers unit = emblemLayers({kBrandMarkAspect * 100, 100});
        const auto expectScaled = [&](const QPainterPath& got, const QPainterPath& base) {
            const QRectF g = got.boundingRect(), e = base.boundingRect();
            // (The head's round ends are joined by polygon operations: a few hundredths.)
            EXPECT_NEAR(g.width(), e.width() * k, 0.05);
            EXPECT_NEAR(g.height(), e.height() * k, 0.05);
            EXPECT_NEAR(g.left(), art.left() + e.left() * k, 0.05);
            EXPECT_NEAR(g.top(), art.top() + e.top() * k, 0.05);
        };
        expectScaled(layers.head, unit.head);
        for (int i = 0; i < 3; ++i) expectScaled(layers.legs[i], unit.legs[i]);
        for (int e = 0; e < 2; ++e) expectScaled(layers.eyes[e], unit.eyes[e]);
    }
    // Before, the connecting mark stretched the art to its box: about 1.23 times wider
    // for its height than the logo.
    const QRectF conn = emblemLayers({kEmblemLong, kEmblemShort}).head.boundingRect();
    EXPECT_LT(conn.width() / conn.height(), plainAspect * 1.01);
}

}  // namespace
