#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "ui/home/devices_widgets.h"
#include "ui/live_marks.h"
#include "ui/live_marks_math.h"
#include "ui/shot.h"
#include "ui/tests/unit/kit_test_util.h"
#include "ui/vq_room_tile.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

using namespace vq;
using namespace vq::home;

namespace {

class LiveMarksTest : public ::testing::Test {
  protected:
    void SetUp() override { applyVqTheme(VqPalette::light()); }
    void show(QWidget& w) {
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    }
};

TEST_F(LiveMarksTest, LiveDotRunsOnlyWhileOnAndShown) {
    QWidget host;
    host.resize(60, 60);
    auto* dot = new LiveDot(&host);
    dot->move(25, 25);
    show(host);
    EXPECT_FALSE(dot->hasController());
    EXPECT_EQ(dot->color(), VqColors::textMuted());

    dot->setOn(true);
    EXPECT_TRUE(dot->isAnimating());
    EXPECT_EQ(dot->color(), QColor::fromRgba(marks::kLiveOrange));
    dot->hide();
    EXPECT_FALSE(dot->isAnimating());
    dot->show();
    EXPECT_TRUE(dot->isAnimating());

    // Off while the arcs show: the controller goes, the dot stays in the muted colour.
    dot->setPhase(0.1);
    dot->setOn(false);
    EXPECT_FALSE(dot->hasController());
    EXPECT_FALSE(dot->phase().has_value());
    const QImage image = grabComposited(&host);
    EXPECT_TRUE(vq::test::colorNear(image.pixelColor(29, 29), VqColors::textMuted(), 12));
    // No arc: above the dot the host's background shows.
    EXPECT_EQ(image.pixelColor(29, 21), image.pixelColor(5, 5));
}

TEST_F(LiveMarksTest, BubbleAnimatesOnlyWhileBusyAndShown) {
    QWidget host;
    auto* bubble = new RoomBubbleTile(VqColors::accent(), false, false, &host);
    auto* sub = new RoomBubbleTile(VqColors::accent(), true, true, &host);
    sub->move(50, 0);
    show(host);
    EXPECT_FALSE(bubble->isAnimating());
    EXPECT_LT(sub->width(), bubble->width());  // the 22 box with its smaller orbit

    bubble->setBusy(true);
    EXPECT_TRUE(bubble->isAnimating());
    host.hide();
    EXPECT_FALSE(bubble->isAnimating());
    host.show();
    EXPECT_TRUE(bubble->isAnimating());

    bubble->setPhase(0.4, 0.3);
    bubble->setBusy(false);
    EXPECT_FALSE(bubble->isAnimating());
    EXPECT_EQ(bubble->state().spin, 0);
    EXPECT_EQ(bubble->state().wave, 0);
}

TEST_F(LiveMarksTest, SpinnerAndSweepPauseWhenHidden) {
    QWidget host;
    auto* spinner = new ChatBusySpinner(&host);
    auto* sweep = new SweepRing(180, 2, &host);
    show(host);
    EXPECT_TRUE(spinner->isAnimating());
    EXPECT_TRUE(sweep->isAnimating());
    host.hide();
    EXPECT_FALSE(spinner->isAnimating());
    EXPECT_FALSE(sweep->isAnimating());
}

TEST_F(LiveMarksTest, LiveMarkPlaysRestsAndStopsWhenGone) {
    app::ManualAppTime time;
    QWidget host;
    auto* mark = new LiveMark(time, 118, 208, &host);
    show(host);
    EXPECT_TRUE(mark->isAnimating());
    auto* c = mark->findChild<QVariantAnimation*>();
    ASSERT_NE(c, nullptr);
    c->setCurrentTime(c->duration());  // the 5 s play ends
    EXPECT_FALSE(mark->isAnimating());
    EXPECT_TRUE(mark->isPausing());
    EXPECT_EQ(time.pendingTimers(), 1);
    time.advance(4999);
    EXPECT_FALSE(mark->isAnimating());
    time.advance(1);
    EXPECT_TRUE(mark->isAnimating());

    // Hidden while resting: the timer fires and nothing restarts.
    c->setCurrentTime(c->duration());
    host.hide();
    time.advance(5000);
    EXPECT_FALSE(mark->isAnimating());

    // Removed while resting: its timer goes with it.
    host.show();
    ASSERT_TRUE(vq::waitFor([&] { return mark->isAnimating(); }));
    c->setCurrentTime(c->duration());
    EXPECT_EQ(time.pendingTimers(), 1);
    delete mark;
    EXPECT_EQ(time.pendingTimers(), 0);
    time.advance(6000);
}

// Every mark at fixed phases, in each palette, for the eye and the gallery.
TEST_F(LiveMarksTest, SheetAtFixedPhases) {
    app::ManualAppTime time;
    for (const VqPalette* palette : {&VqPalette::light(), &VqPalette::dark()}) {
        applyVqTheme(*palette);
        QWidget sheet;
        sheet.setAutoFillBackground(true);
        auto* row = new QHBoxLayout(&sheet);
        row->setSpacing(24);
        row->setContentsMargins(24, 24, 24, 24);
        auto* dots = new QWidget;
        dots->setFixedSize(90, 40);
        for (int i = 0; i < 3; ++i) {
            auto* d = new LiveDot(dots);
            d->move(10 + i * 30, 16);
            d->setOn(i > 0);
            if (i > 0) d->setPhase(i == 1 ? 0.1 : 0.6);
        }
        row->addWidget(dots);
        const QColor fresh = VqRoomTile::freshnessColor(0, VqColors::panel());
        const struct {
            bool sub, project, busy, done;
            double spin;
        } bubbles[] = {{false, false, false, false, 0}, {false, false, true, false, 0.05},
                       {false, true, true, false, 0.6}, {false, false, false, true, 0},
                       {true, false, true, false, 0.3}, {true, true, false, true, 0}};
        for (const auto& b : bubbles) {
            auto* tile =
                new RoomBubbleTile(b.busy || b.done ? VqColors::accent() : fresh, b.sub, b.project);
            tile->setBusy(b.busy);
            tile->setDone(b.done);
            tile->setPhase(b.spin, 0.25);
            row->addWidget(tile);
        }
        auto* spinner = new ChatBusySpinner;
        spinner->setPhase(0.3);
        row->addWidget(spinner);
        row->addWidget(new DashedRing(120));
        auto* sweep = new SweepRing(120, 2);
        sweep->setPhase(0.2);
        row->addWidget(sweep);
        auto* mark = new LiveMark(time, 118, 208);
        mark->setSeconds(3.47);
        row->addWidget(mark);
        auto* resting = new LiveMark(time, 118, 208);
        resting->setSeconds(1.25);
        row->addWidget(resting);
        const QImage image =
            shot(&sheet, QStringLiteral("marks-") + (palette->isDark() ? "dark" : "light"));
        ASSERT_FALSE(image.isNull());
        EXPECT_FALSE(mark->isAnimating());
    }
    applyVqTheme(VqPalette::light());
}

// The row marks drawn four times larger, to look at the comet, the dots and the ring.
TEST_F(LiveMarksTest, ZoomedRowMarks) {
    QImage image(4 * 330, 4 * 50, QImage::Format_ARGB32_Premultiplied);
    image.fill(VqColors::panel());
    QPainter p(&image);
    p.scale(4, 4);
    const double spins[] = {0.0, 0.02, 0.25, 0.5, 0.75};
    double x = 8;
    for (double spin : spins) {
        BubbleState s{VqColors::accent(), false, false, true, false, spin, 0.3};
        paintRoomBubble(p, QPointF(x, 8), s);
        x += 44;
    }
    paintRoomBubble(p, QPointF(x, 8), {VqColors::accent(), false, true, false, true, 0, 0});
    x += 44;
    paintRoomBubble(p, QPointF(x, 12), {VqColors::accent(), true, false, true, false, 0.6, 0.1});
    x += 36;
    paintBusySpinner(p, QPointF(x, 16), 0.1);
    paintLiveDot(p, QPointF(x + 30, 24), QColor::fromRgba(marks::kLiveOrange), 0.3);
    p.end();
    ASSERT_TRUE(image.save(shotDirectory() + QStringLiteral("/marks-zoom.png")));
}

// The connecting mark in its 118 × 106.28 box and the live mark, at phases through their
// swings, three times larger: the bands stay hung from the head as they swing.
TEST_F(LiveMarksTest, EmblemsMidSwing) {
    app::ManualAppTime time;
    for (const VqPalette* palette : {&VqPalette::light(), &VqPalette::dark()}) {
        applyVqTheme(*palette);
        QWidget sheet;
        sheet.setAutoFillBackground(true);
        auto* rows = new QVBoxLayout(&sheet);
        rows->setContentsMargins(12, 12, 12, 12);
        auto* conn = new QHBoxLayout;
        conn->setSpacing(16);
        for (double legs : {0.0, 0.125, 0.25, 0.45, 0.75, 0.9}) {
            auto* mark = new ConnMark;
            mark->setPhase(legs, legs * 1.6);
            EXPECT_EQ(ConnMark::markBox().size(), QSizeF(118, 106.2829525483304));
            EXPECT_NEAR(ConnMark::markBox().center().x(), mark->width() / 2.0, 0.5);
            conn->addWidget(mark);
        }
        rows->addLayout(conn);
        auto* live = new QHBoxLayout;
        live->setSpacing(0);
        for (double t : {0.9, 1.6, 2.5, 3.47, 4.2}) {
            auto* mark = new LiveMark(time, 118, 160);
            mark->setSeconds(t);
            live->addWidget(mark);
        }
        rows->addLayout(live);
        const QImage image = shot(&sheet, QString());
        ASSERT_FALSE(image.isNull());
        QImage zoomed(image.size() * 3, QImage::Format_ARGB32_Premultiplied);
        zoomed.fill(VqColors::background());
        {
            QPainter p(&zoomed);
            p.scale(3, 3);
            sheet.render(&p);
        }
        ASSERT_TRUE(zoomed.save(shotDirectory() + QStringLiteral("/marks-emblems-") +
                                (palette->isDark() ? "dark" : "light") + QStringLiteral(".png")));
    }
    applyVqTheme(VqPalette::light());
}

}  // namespace
