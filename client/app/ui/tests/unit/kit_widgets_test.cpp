#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "kit_test_util.h"
#include "ui/shot.h"
#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "ui/vq_ui_kit.h"

using namespace vq;
using vq::test::colorNear;
using vq::test::runLengthDown;

namespace {

// A window of the palette's background holding `content`.
class Page : public QWidget {
  public:
    explicit Page(QWidget* content, QSize size) {
        setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(20, 20, 20, 40);
        layout->addWidget(content, 0, Qt::AlignLeft | Qt::AlignTop);
        layout->addStretch(1);
        resize(size);
    }
};

class KitWidgetsTest : public ::testing::Test {
  protected:
    void SetUp() override { applyVqTheme(VqPalette::light()); }
};

}  // namespace

TEST_F(KitWidgetsTest, ButtonsAreFilledOutlinedOrBareAtTheirHeights) {
    for (const VqPalette* palette : {&VqPalette::light(), &VqPalette::dark()}) {
        applyVqTheme(*palette);
        for (bool small : {false, true}) {
            SCOPED_TRACE(small);
            auto* row = new QWidget;
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(30);
            auto* primary = new VqBtn(QStringLiteral("Connect"));
            auto* off = new VqBtn(QStringLiteral("Connect"));
            off->setEnabled(false);
            auto* ai = new VqBtn(QStringLiteral("Ask"), VqBtnKind::ai);
            auto* outlined = new VqBtn(QStringLiteral("Cancel"), VqBtnKind::secondary);
            for (VqBtn* b : {primary, off, ai, outlined}) {
                b->setSmall(small);
                b->setFixedWidth(110);  // room between the pill's end and the centred label
                layout->addWidget(b);
            }
            Page page(row, QSize(560, 120));
            const QImage image = shot(
                &page, small ? QStringLiteral("buttons-small") : QStringLiteral("buttons-regular"));
            const int height = small ? 26 : 32;
            const auto at = [&](QWidget* w, int x, int y) {
                return image.pixelColor(w->mapTo(&page, QPoint(x, y)));
            };
            EXPECT_TRUE(colorNear(at(primary, 4, height / 2), VqColors::accent()));
            EXPECT_TRUE(colorNear(at(ai, 4, height / 2), QColor(0xFF, 0x98, 0x01)));
            EXPECT_TRUE(colorNear(at(off, 4, height / 2), VqColors::line2()));
            EXPECT_TRUE(colorNear(at(outlined, 4, height / 2), VqColors::background()));
            EXPECT_TRUE(colorNear(at(outlined, 0, height / 2), VqColors::line2(), 30));

            // Painted heights, measured down the left part of each pill.
            const auto accentRows =
                runLengthDown(image, primary->mapTo(&page, QPoint(20, 0)).x(),
                              [&](QColor c) { return colorNear(c, VqColors::accent(), 8); });
            const auto line2Rows =
                runLengthDown(image, off->mapTo(&page, QPoint(20, 0)).x(),
                              [&](QColor c) { return colorNear(c, VqColors::line2(), 8); });
            EXPECT_EQ(accentRows, height);
            EXPECT_EQ(line2Rows, height);
            EXPECT_EQ(primary->height(), height);

            // Shadows: under the enabled filled button the page is darkened; under the
            // disabled one it is untouched.
            const QColor page0 = VqColors::background();
            EXPECT_FALSE(colorNear(at(primary, primary->width() / 2, height + 5), page0, 2));
            EXPECT_TRUE(colorNear(at(off, off->width() / 2, height + 5), page0, 0));
            EXPECT_TRUE(colorNear(at(off, off->width() / 2, -3), page0, 0));
        }
    }
    applyVqTheme(VqPalette::light());
}

TEST_F(KitWidgetsTest, ButtonWidthFollowsPaddingIconAndText) {
    VqBtn plain(QStringLiteral("Share"));
    VqBtn withIcon(QStringLiteral("Share"));
    withIcon.setAssetIcon(QStringLiteral("upload"));
    EXPECT_EQ(withIcon.sizeHint().width() - plain.sizeHint().width(), 16 + 7);
    plain.setSmall(true);
    withIcon.setSmall(true);
    EXPECT_EQ(withIcon.sizeHint().width() - plain.sizeHint().width(), 14 + 5);
    EXPECT_EQ(plain.sizeHint().height(), 26);
}

TEST_F(KitWidgetsTest, CardIsCentredAndAtMost360Wide) {
    auto* form = new QWidget;
    form->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    form->setMinimumHeight(80);
    QWidget window;
    window.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&window);
    auto* card = new VqCard(form);
    layout->addWidget(card);
    const QImage image = shot(&window, QStringLiteral("card"), QSize(800, 300));
    const int y = card->mapTo(&window, card->cardRect().center()).y();
    int left = -1, right = -1;
    for (int x = 0; x < image.width(); ++x) {
        if (!colorNear(image.pixelColor(x, y), VqColors::background(), 1)) {
            if (left < 0) left = x;
            right = x;
        }
    }
    EXPECT_EQ(right - left + 1, 360);
    EXPECT_NEAR((left + right) / 2.0, 400, 1.0);
    EXPECT_TRUE(colorNear(image.pixelColor(left, y), VqColors::cardBorder(), 2));
    EXPECT_TRUE(colorNear(image.pixelColor(left + 10, y), VqColors::panel(), 1));
    EXPECT_EQ(form->geometry(), card->cardRect().adjusted(28, 28, -28, -28));
}

TEST_F(KitWidgetsTest, TileBarIsFiveHighAndClampsItsProgress) {
    const QColor bar(0xE0, 0x20, 0x40);
    auto* half = new VqSummaryTile(QStringLiteral("Backed up"), QStringLiteral("48"),
                                   QStringLiteral("GB"), QStringLiteral("folder"));
    auto* over = new VqSummaryTile(QStringLiteral("Over"), QStringLiteral("1"));
    auto* under = new VqSummaryTile(QStringLiteral("Under"), QStringLiteral("0"));
    half->setProgress(0.5);
    over->setProgress(1.7);
    under->setProgress(-0.2);
    for (VqSummaryTile* t : {half, over, under}) t->setBarColor(bar);
    auto* row = new VqSummaryRow({half, over, under}, true);
    row->setFixedWidth(600);
    Page page(row, QSize(660, 200));
    const QImage image = shot(&page, QStringLiteral("tiles-bars"));

    const auto barIn = [&](VqSummaryTile* t) {
        return t->barRect().translated(t->mapTo(&page, QPoint(0, 0))).toRect();
    };
    const QRect b = barIn(half);
    EXPECT_EQ(runLengthDown(image, b.left() + 10, [&](QColor c) { return colorNear(c, bar, 4); }),
              5);
    EXPECT_TRUE(colorNear(image.pixelColor(b.left() + b.width() / 4, b.center().y()), bar, 2));
    EXPECT_TRUE(
        colorNear(image.pixelColor(b.right() - 6, b.center().y()), VqColors::cardBorder(), 2));
    const QRect full = barIn(over), empty = barIn(under);
    EXPECT_TRUE(colorNear(image.pixelColor(full.right() - 4, full.center().y()), bar, 2));
    EXPECT_TRUE(colorNear(image.pixelColor(empty.left() + 4, empty.center().y()),
                          VqColors::cardBorder(), 2));
    // One line: equal shares, 10 apart.
    EXPECT_NEAR(half->width(), over->width(), 1);
    EXPECT_NEAR(over->width(), under->width(), 1);
    EXPECT_EQ(over->x() - (half->x() + half->width()), 10);
}

TEST_F(KitWidgetsTest, TwoPerLineLeavesALoneLastTileAtHalfWidth) {
    QList<VqSummaryTile*> tiles;
    for (int i = 0; i < 3; ++i) {
        tiles << new VqSummaryTile(QStringLiteral("Tile %1").arg(i), QString::number(i));
        tiles.last()->setValueSize(i == 1 ? 30 : 18);  // the second is taller
    }
    auto* row = new VqSummaryRow(tiles, false);
    row->setFixedWidth(510);
    Page page(row, QSize(560, 320));
    shot(&page, QStringLiteral("tiles-two-per-line"));
    EXPECT_EQ(tiles[0]->y(), tiles[1]->y());
    EXPECT_EQ(tiles[0]->width(), 250);
    EXPECT_EQ(tiles[1]->width(), 250);
    EXPECT_EQ(tiles[2]->width(), 250);
    EXPECT_EQ(tiles[2]->x(), tiles[0]->x());
    EXPECT_EQ(tiles[2]->y(), tiles[0]->y() + tiles[0]->height() + 10);
    // A line is as tall as its tallest tile.
    EXPECT_EQ(tiles[0]->height(), tiles[1]->height());
}

TEST_F(KitWidgetsTest, IconsAreTintedMutedUnlessToldOtherwise) {
    const QPixmap muted = VqIcon::pixmap(QStringLiteral("folder"), 24, VqColors::textMuted());
    ASSERT_FALSE(muted.isNull());
    const QImage image = muted.toImage();
    int painted = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 255) {
                ++painted;
                EXPECT_EQ(c.rgb(), VqColors::textMuted().rgb());
            }
        }
    EXPECT_GT(painted, 20);
    EXPECT_TRUE(VqIcon::pixmap(QStringLiteral("no-such-icon"), 24, Qt::red).isNull());

    VqIcon icon(QStringLiteral("chat"), 16);
    const QImage shown = shot(&icon, QStringLiteral("icon-chat"), QSize(16, 16));
    bool anyMuted = false;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            anyMuted |= shown.pixelColor(x, y).alpha() == 255 &&
                        shown.pixelColor(x, y).rgb() == VqColors::textMuted().rgb();
    EXPECT_TRUE(anyMuted);
}

TEST_F(KitWidgetsTest, SectionLabelSpacesItsParts) {
    auto* trailing = new VqBtn(QStringLiteral("Add"), VqBtnKind::secondary);
    trailing->setSmall(true);
    auto* label =
        new VqSectionLabel(QStringLiteral("Devices"), QStringLiteral("3 online"), trailing);
    label->setFixedWidth(400);
    Page page(label, QSize(460, 120));
    shot(&page, QStringLiteral("section-label"));
    const auto parts = label->findChildren<VqLabel*>();
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[1]->x() - (parts[0]->x() + parts[0]->width()), 7);
    EXPECT_EQ(trailing->geometry().right(), label->width() - 1);
    EXPECT_EQ(label->height() -
                  std::max(parts[0]->geometry().bottom(), trailing->geometry().bottom()) - 1,
              8);
    EXPECT_EQ(parts[0]->color(), VqColors::textSecondary());
    EXPECT_EQ(parts[1]->color(), VqColors::textMuted());
}
