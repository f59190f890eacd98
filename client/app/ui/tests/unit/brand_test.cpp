#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include <array>

#include "kit_test_util.h"
#include "ui/brand_mark.h"
#include "ui/brand_paths.h"
#include "ui/shot.h"
#include "ui/vq_theme.h"

using namespace vq;
using vq::test::colorNear;
using vq::test::paintedBounds;

namespace {

struct Counts {
    int moves = 0, lines = 0, cubics = 0, closes = 0;
    bool operator==(const Counts&) const = default;
};

Counts count(std::span<const VqPathCmd> cmds) {
    Counts c;
    for (const VqPathCmd& cmd : cmds) {
        switch (cmd.kind) {
            case VqPathCmd::Move:
                ++c.moves;
                break;
            case VqPathCmd::Line:
                ++c.lines;
                break;
            case VqPathCmd::Cubic:
                ++c.cubics;
                break;
            case VqPathCmd::Close:
                ++c.closes;
                break;
        }
    }
    return c;
}

void PrintTo(const Counts& c, std::ostream* os) {
    *os << c.moves << "/" << c.lines << "/" << c.cubics << "/" << c.closes;
}

// Tight bounds of a path built from commands (curves included, not their controls).
QRectF bounds(std::span<const VqPathCmd> cmds, qreal sx = 1, qreal sy = 1) {
    QPainterPath path;
    appendPathCommands(path, cmds, sx, sy);
    return path.boundingRect();
}

// Renders a widget on a transparent canvas, magnified, to measure what it paints.
QImage renderScaled(QWidget* widget, qreal scale) {
    QImage image(QSize(widget->width() * scale, widget->height() * scale),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.scale(scale, scale);
    widget->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

}  // namespace

TEST(BrandPaths, MarkPartsHaveTheirCommandsAndExtents) {
    const struct {
        Counts counts;
        QRectF extent;  // x0, y0, x1, y1 as fractions of the box
    } parts[] = {
        {{1, 3, 17, 0}, QRectF(QPointF(0.000, 0.011), QPointF(1.000, 0.553))},
        {{1, 3, 0, 1}, QRectF(QPointF(0.193, 0.324), QPointF(0.294, 0.408))},
        {{1, 3, 0, 1}, QRectF(QPointF(0.440, 0.324), QPointF(0.541, 0.408))},
        {{1, 1, 2, 1}, QRectF(QPointF(0.684, 0.463), QPointF(0.863, 0.697))},
        {{1, 1, 2, 1}, QRectF(QPointF(0.439, 0.463), QPointF(0.687, 0.849))},
        {{1, 1, 2, 1}, QRectF(QPointF(0.194, 0.463), QPointF(0.511, 1.000))},
    };
    Counts total;
    for (int i = 0; i < kBrandMarkPartCount; ++i) {
        SCOPED_TRACE(i + 1);
        const auto cmds = brandMarkPartCommands(i);
        const Counts c = count(cmds);
        EXPECT_EQ(c, parts[i].counts);
        const QRectF b = bounds(cmds);
        EXPECT_NEAR(b.left(), parts[i].extent.left(), 0.0015);
        EXPECT_NEAR(b.right(), parts[i].extent.right(), 0.0015);
        EXPECT_NEAR(b.top(), parts[i].extent.top(), 0.0015);
        EXPECT_NEAR(b.bottom(), parts[i].extent.bottom(), 0.0015);
        total.moves += c.moves, total.lines += c.lines, total.cubics += c.cubics,
            total.closes += c.closes;
    }
    EXPECT_EQ(total, (Counts{6, 12, 23, 5}));
}

TEST(BrandPaths, MarkFixedPoints) {
    const auto cloud = brandMarkPartCommands(0);
    EXPECT_EQ(cloud.front().p[0], QPointF(0.7844, 0.1688));
    // The outline band ends where it starts, without a close.
    EXPECT_EQ(cloud.back().kind, VqPathCmd::Cubic);
    EXPECT_EQ(cloud.back().p[2], cloud.front().p[0]);

    const auto eye = brandMarkPartCommands(1);
    const std::array<QPointF, 4> corners{QPointF(0.1930, 0.4079), QPointF(0.2944, 0.4079),
                                         QPointF(0.2944, 0.3236), QPointF(0.1930, 0.3236)};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(eye[i].p[0], corners[i]);
    EXPECT_EQ(eye[4].kind, VqPathCmd::Close);

    const auto longBand = brandMarkPartCommands(5);
    EXPECT_EQ(longBand[0].p[0], QPointF(0.4385, 1.0));
    EXPECT_EQ(longBand[1].kind, VqPathCmd::Cubic);
    EXPECT_EQ(longBand[1].p[2], QPointF(0.1942, 0.4627));
    // Every band's top edge lies on y 0.4627, and the cloud's opening spans 0.2004..0.7844.
    for (int part = 3; part < 6; ++part)
        EXPECT_NEAR(bounds(brandMarkPartCommands(part)).top(), 0.4627, 1e-9);
    EXPECT_EQ(count(brandMarkPartCommands(0)).lines, 3);

    const QVector<QPainterPath> parts = brandMarkParts(0.890974 * 40, 40);
    ASSERT_EQ(parts.size(), 6);
    EXPECT_NEAR(brandMarkPath(35.6, 40).boundingRect().width(), 35.6, 0.1);
}

TEST(BrandPaths, WordmarkIsNineClosedContoursWithOpenCounters) {
    const auto cmds = brandWordmarkCommands();
    EXPECT_EQ(count(cmds), (Counts{9, 27, 56, 9}));
    // Each contour is closed before the next begins.
    bool open = false;
    for (const VqPathCmd& cmd : cmds) {
        if (cmd.kind == VqPathCmd::Move) {
            EXPECT_FALSE(open);
            open = true;
        }
        if (cmd.kind == VqPathCmd::Close) open = false;
    }
    EXPECT_FALSE(open);

    const QRectF b = brandWordmarkPath(100).boundingRect();
    EXPECT_NEAR(b.top(), 28.0, 0.05);
    EXPECT_NEAR(b.bottom(), 95.0, 0.05);
    EXPECT_GE(b.left(), -0.01);
    EXPECT_LE(b.right(), kWordmarkAspect * 100 + 0.01);
    EXPECT_GT(b.width(), 0.99 * kWordmarkAspect * 100);

    // Filled with the non-zero rule, the counters of o and a stay empty: a scan across
    // the letters at half their height meets c 1, o 2, r 1, v 2, a 2, n 2, e 2 strokes.
    const QPainterPath path = brandWordmarkPath(100);
    EXPECT_EQ(path.fillRule(), Qt::WindingFill);
    QImage image(QSize(212, 100), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.fillPath(path, Qt::black);
    }
    int runs = 0;
    bool inside = false;
    for (int x = 0; x < image.width(); ++x) {
        const bool painted = image.pixelColor(x, 50).alpha() > 128;
        if (painted && !inside) ++runs;
        inside = painted;
    }
    EXPECT_EQ(runs, 12);
    EXPECT_EQ(image.pixelColor(45, 62).alpha(), 0);   // inside the o
    EXPECT_EQ(image.pixelColor(134, 62).alpha(), 0);  // inside the a
}

TEST(BrandWidgets, MarkIsSizeWideByPoint890974) {
    VqBrandMark mark(40);
    EXPECT_EQ(mark.sizeHint(), QSize(36, 40));
    EXPECT_NEAR(mark.markSize().width(), 35.64, 0.005);
    mark.resize(mark.sizeHint());
    const QRect painted = paintedBounds(renderScaled(&mark, 8), 64);
    // Measured on an 8x render: from 0 to 35.64 wide, from 0.44 (y 0.011) to 40 high.
    EXPECT_NEAR(painted.left() / 8.0, 0.0, 0.15);
    EXPECT_NEAR((painted.right() + 1) / 8.0, 35.64, 0.15);
    EXPECT_NEAR(painted.top() / 8.0, 0.44, 0.15);
    EXPECT_NEAR((painted.bottom() + 1) / 8.0, 40.0, 0.3);
}

TEST(BrandWidgets, WordmarkShrinksIntoANarrowSlotAndKeepsLeft) {
    VqWordmark word(20);
    EXPECT_EQ(word.sizeHint(), QSize(43, 20));
    EXPECT_EQ(word.accessibleName(), QStringLiteral("corvane"));
    word.resize(30, 20);
    const QRect painted = paintedBounds(renderScaled(&word, 4), 64);
    EXPECT_LE(painted.left() / 4.0, 0.3);
    EXPECT_LE((painted.right() + 1) / 4.0, 30.05);
    EXPECT_GE((painted.right() + 1) / 4.0, 29.5);
    // Letters 0.67 of the height, scaled by 30 / 42.15 and centred vertically.
    const qreal letters = (painted.height()) / 4.0;
    EXPECT_NEAR(letters, 0.67 * 20 * 30 / (kWordmarkAspect * 20), 0.35);
    EXPECT_NEAR((painted.top() + painted.bottom() + 1) / 8.0, 10 + (0.615 - 0.5) * 20 * 30 / 42.15,
                0.35);

    // Given more room than it needs, it does not grow.
    word.resize(100, 20);
    const QRect wide = paintedBounds(renderScaled(&word, 4), 64);
    EXPECT_NEAR((wide.right() + 1) / 4.0, kWordmarkAspect * 20, 0.3);
}

TEST(BrandWidgets, LockupPartsAreTallerThanItsHeight) {
    VqBrandRow row;
    EXPECT_NEAR(row.partHeight(), 36.93, 0.005);
    EXPECT_NEAR(row.naturalSize().width(), 118.2, 0.05);
    EXPECT_EQ(row.sizeHint(), QSize(119, 37));

    VqBrandLockup header(14, Qt::white);
    header.resize(header.sizeHint());
    const QRect painted = paintedBounds(renderScaled(&header, 4), 64);
    // Mark (0.890974 s), gap (0.200938 s), word mark (2.107646 s) with s = 17.2.
    EXPECT_NEAR((painted.right() + 1) / 4.0, 17.2 * (0.890974 + 0.200938 + 2.107646), 0.3);
}

TEST(BrandWidgets, SettingTheSameColourDoesNotRepaint) {
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            return false;
        }
    } counter;
    VqBrandMark mark(40, Qt::red);
    mark.installEventFilter(&counter);
    mark.show();
    ASSERT_TRUE(waitFor([&] { return counter.paints > 0; }));
    QCoreApplication::processEvents();
    const int before = counter.paints;
    mark.setColor(Qt::red);
    mark.setColor(QColor(255, 0, 0));
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, before);
    mark.setColor(Qt::blue);
    EXPECT_TRUE(waitFor([&] { return counter.paints > before; }));
}

TEST(BrandWidgets, LiveMarkGlowsBandByBandWhileTheBodyStays) {
    applyVqTheme(VqPalette::light());
    VqBrandMark mark(100, Qt::black);
    mark.setLive(true);
    mark.resize(mark.sizeHint());
    const QColor accent = VqColors::accent(), glow = QColor::fromRgba(0xFFFF9801);
    // A point inside the long band, near its pivot; a point on the cloud's left side.
    const QPoint band(qRound(0.245 * 89.0974), 53), body(2, 37);
    mark.setPhase(0.0);
    QImage start = renderScaled(&mark, 1);
    mark.setPhase(0.5);
    QImage half = renderScaled(&mark, 1);
    EXPECT_TRUE(colorNear(start.pixelColor(band), accent, 3));
    EXPECT_TRUE(colorNear(half.pixelColor(band), glow, 3));
    EXPECT_EQ(start.pixelColor(body).rgb(), QColor(Qt::black).rgb());
    EXPECT_EQ(half.pixelColor(body).rgb(), QColor(Qt::black).rgb());
    // The next band is 0.22 s behind: at phase 0.5 − 0.22/1.8 it is the one in full glow.
    const QPoint middleBand(qRound(0.49 * 89.0974), 53);
    mark.setPhase(0.5 - 0.22 / 1.8);
    EXPECT_TRUE(colorNear(renderScaled(&mark, 1).pixelColor(middleBand), glow, 3));
}
