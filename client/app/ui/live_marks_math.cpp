#include "ui/live_marks_math.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "ui/brand_paths.h"

namespace vq::marks {

double wrap01(double x) {
    double r = std::fmod(x, 1.0);
    if (r < 0) r += 1.0;
    return r;
}

double liveDotQ(double phase, double offset) {
    return wrap01(phase - offset);
}

double liveDotArcAlpha(double q) {
    if (q < 0.7) return 0.65 - 0.55 * q / 0.7;
    return 0.1 + 0.55 * (q - 0.7) / 0.3;
}

BubbleMetrics bubbleMetrics(bool sub) {
    if (sub) return {22, 8, 2, 3, 14, 2, 1.5, 0.82};
    return {30, 10, 3, 4, 18, 3, 2, 0.92};
}

double bubbleDotK(double wave, int i) {
    const double p = wrap01(wave - i * 3.0 / 23.0);
    if (p < 0.3) return p / 0.3;
    if (p < 0.6) return 1.0 - (p - 0.3) / 0.3;
    return 0.0;
}

QPainterPath bubblePath(const QRectF& box, double radius, double tail) {
    // Clockwise from the top-left corner; each corner an arc of its own radius.
    const double l = box.left(), t = box.top(), r = box.right(), b = box.bottom();
    QPainterPath p;
    p.moveTo(l, t + radius);
    p.arcTo(QRectF(l, t, 2 * radius, 2 * radius), 180, -90);
    p.lineTo(r - radius, t);
    p.arcTo(QRectF(r - 2 * radius, t, 2 * radius, 2 * radius), 90, -90);
    p.lineTo(r, b - radius);
    p.arcTo(QRectF(r - 2 * radius, b - 2 * radius, 2 * radius, 2 * radius), 0, -90);
    p.lineTo(l + tail, b);
    p.arcTo(QRectF(l, b - 2 * tail, 2 * tail, 2 * tail), 270, -90);
    p.closeSubpath();
    return p;
}

QPainterPath orbitOutline(double w, double h, const BubbleMetrics& m) {
    const double inset = m.gap + m.stroke / 2;
    return bubblePath(QRectF(QPointF(-inset, 1 - inset), QPointF(w + inset, h + 1 + inset)),
                      m.radius + inset, m.tail + inset);
}

QList<CometPiece> cometPieces(double t, double length) {
    QList<CometPiece> pieces;
    if (length <= 0) return pieces;
    const double head = t * length;
    const double seg = 0.35 * length / 24;
    for (int i = 0; i < 24; ++i) {
        const double a = (1.0 - i / 24.0) * (1.0 - i / 24.0);
        double start = head - (i + 1) * seg;
        double end = head - i * seg;
        while (end <= 0) {
            start += length;
            end += length;
        }
        if (start < 0) {
            pieces.append({0, end, a});
            pieces.append({start + length, length, a});
        } else {
            pieces.append({start, end, a});
        }
    }
    return pieces;
}

double easeInOut(double x) {
    x = std::clamp(x, 0.0, 1.0);
    auto bez = [](double s, double p1, double p2) {
        const double u = 1 - s;
        return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
    };
    // x(s) grows with s, so bisection finds the curve's parameter for x.
    double lo = 0, hi = 1;
    for (int i = 0; i < 40; ++i) {
        const double mid = (lo + hi) / 2;
        if (bez(mid, 0.42, 0.58) < x)
            lo = mid;
        else
            hi = mid;
    }
    return bez((lo + hi) / 2, 0.0, 1.0);
}

double liveMarkEnvelope(double t) {
    if (t <= 0.7) return easeInOut(t / 0.7);
    if (t >= 5 - 0.7) return easeInOut((5 - t) / 0.7);
    return 1.0;
}

double liveMarkBreath(double t) {
    return std::sin(std::numbers::pi * t / 5);
}

double liveMarkBlink(double t) {
    if (t >= 3.4 && t < 3.54) return 1 - (1 - std::abs(2 * (t - 3.4) / 0.14 - 1)) * 0.92;
    return 1.0;
}

double liveMarkLegAngle(double t, int i) {
    return std::sin(2 * std::numbers::pi * (t - 0.8 * i) / 5) * 5 * liveMarkEnvelope(t);
}

QPointF liveMarkLegPivot(int i) {
    static constexpr double kX[] = {0.352, 0.562, 0.773};
    return {kX[std::clamp(i, 0, 2)], 0.457};
}

QPointF liveMarkEyePivot(int e) {
    return {e == 0 ? 0.2439 : 0.4902, 0.359};
}

QTransform liveMarkLegTransform(double t, int i, const QSizeF& size) {
    const QPointF at = emblemPoint(liveMarkLegPivot(i), size);
    QTransform m;
    m.translate(at.x(), at.y());
    m.rotate(liveMarkLegAngle(t, i));
    m.translate(-at.x(), -at.y());
    return m;
}

QTransform liveMarkEyeTransform(double t, int e, const QSizeF& size) {
    const QPointF at = emblemPoint(liveMarkEyePivot(e), size);
    QTransform m;
    m.translate(at.x(), at.y());
    m.scale(1, liveMarkBlink(t));
    m.translate(-at.x(), -at.y());
    return m;
}

// ---- the emblem's layers

namespace {

// The art's parts: 0 the cloud, 1 and 2 the eyes, 3..5 the short, middle and long band.
constexpr int kLegPart[] = {5, 4, 3};
constexpr int kEyePart[] = {1, 2};
// The cloud's two lobes end in a cut where, in the logo, the outer bands join them; the
// ends' middles in the art's unit box, and half the cut's height.
constexpr QPointF kLobeEnds[] = {{0.2004, 0.50785}, {0.7844, 0.50785}};
constexpr double kLobeHalf = 0.04515;

// The middle of a band's top edge, where it hangs from (the art's unit box).
QPointF hangOf(int part) {
    double top = std::numeric_limits<double>::max(), sum = 0;
    int n = 0;
    for (const VqPathCmd& c : brandMarkPartCommands(part)) {
        if (c.kind == VqPathCmd::Close) continue;
        const QPointF p = c.kind == VqPathCmd::Cubic ? c.p[2] : c.p[0];
        if (p.y() < top - 1e-9) {
            top = p.y();
            sum = 0;
            n = 0;
        }
        if (std::abs(p.y() - top) <= 1e-9) {
            sum += p.x();
            ++n;
        }
    }
    return {sum / n, top};
}

QPointF centreOf(int part) {
    QPainterPath unit;
    appendPathCommands(unit, brandMarkPartCommands(part), 1, 1);
    return unit.boundingRect().center();
}

// A distance in the art's unit box, in the art drawn at `art`'s size.
QPointF stretched(QPointF d, const QRectF& art) {
    return {d.x() * art.width(), d.y() * art.height()};
}

}  // namespace

QRectF emblemArtRect(const QSizeF& box) {
    const double width = std::min(box.width(), box.height() * kBrandMarkAspect);
    const double height = width / kBrandMarkAspect;
    return {(box.width() - width) / 2, (box.height() - height) / 2, width, height};
}

QPointF emblemPoint(QPointF unit, const QSizeF& box) {
    const QRectF art = emblemArtRect(box);
    return art.topLeft() + stretched(unit, art);
}

EmblemLayers emblemLayers(const QSizeF& size) {
    const QRectF art = emblemArtRect(size);
    QVector<QPainterPath> parts = brandMarkParts(art.width(), art.height());
    for (QPainterPath& part : parts) part.translate(art.topLeft());
    EmblemLayers out;
    // Round ends where the bands no longer meet the lobes (the art keeps its aspect, so
    // a circle).
    QPainterPath ends;
    const double r = kLobeHalf * art.height();
    for (const QPointF& end : kLobeEnds) ends.addEllipse(emblemPoint(end, size), r, r);
    ends.setFillRule(Qt::WindingFill);
    out.head = parts[0].united(ends);
    for (int i = 0; i < 3; ++i) {
        const QPointF move = stretched(liveMarkLegPivot(i) - hangOf(kLegPart[i]), art);
        out.legs[i] = parts[kLegPart[i]].translated(move);
    }
    for (int e = 0; e < 2; ++e) {
        const QPointF move = stretched(liveMarkEyePivot(e) - centreOf(kEyePart[e]), art);
        out.eyes[e] = parts[kEyePart[e]].translated(move);
    }
    return out;
}

// ---- connecting mark

namespace {
constexpr double kConnSwingDeg = 7.0;
constexpr double kConnLook = 0.025;  // of the emblem's width, each way
}  // namespace

double connLegAngle(double legs, int i) {
    return kConnSwingDeg * std::sin(2 * std::numbers::pi * wrap01(legs - i / 3.0));
}

double connLegGlow(double legs, int i) {
    return std::abs(connLegAngle(legs, i)) / kConnSwingDeg;
}

double connEyeLook(double eyes) {
    return std::sin(2 * std::numbers::pi * eyes);
}

double connEyeGlow(double eyes) {
    return 0.5 + 0.5 * connEyeLook(eyes);
}

QTransform connLegTransform(double legs, int i, const QSizeF& size) {
    const QPointF at = emblemPoint(liveMarkLegPivot(i), size);
    QTransform m;
    m.translate(at.x(), at.y());
    m.rotate(connLegAngle(legs, i));
    m.translate(-at.x(), -at.y());
    return m;
}

QTransform connEyeTransform(double eyes, int, const QSizeF& size) {
    return QTransform::fromTranslate(kConnLook * emblemArtRect(size).width() * connEyeLook(eyes),
                                     0);
}

}  // namespace vq::marks
