#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>

#include "kit_test_util.h"
#include "ui/shot.h"
#include "ui/vq_room_tile.h"
#include "ui/vq_theme.h"
#include "ui/vq_ui_kit.h"

using namespace vq;
using vq::test::colorNear;

namespace {

class ThemeTest : public ::testing::Test {
  protected:
    void TearDown() override { applyVqTheme(VqPalette::light()); }
};

constexpr qint64 kDayMs = 24LL * 3600 * 1000;

}  // namespace

TEST_F(ThemeTest, TintOfDangerOnLightIsFourteenPercentFromWhiteTowardsTheRed) {
    applyVqTheme(VqPalette::light());
    const QColor danger = VqColors::danger();
    const QColor tint = VqColors::tint(danger);
    EXPECT_EQ(tint.alpha(), 255);
    EXPECT_TRUE(colorNear(tint, lerpColor(QColor(Qt::white), danger, 0.14), 1));
    // On a dark palette the same tint starts from that palette's panel instead.
    applyVqTheme(VqPalette::dark());
    EXPECT_TRUE(colorNear(VqColors::tint(danger), lerpColor(VqColors::panel(), danger, 0.14), 1));
}

TEST_F(ThemeTest, FreshnessFollowsDaysSinceTheLastActivity) {
    applyVqTheme(VqPalette::midnight());
    const qint64 now = 1'750'000'000'000;
    const VqFixedClock clock(now);
    const QColor fallback(0xFF, 0x00, 0x00);
    const QColor grey = QColor::fromRgba(0xFF8E8AA0);
    const QColor faded = lerpColor(fallback, grey, 0.55);
    const struct {
        qint64 at;
        QColor expected;
    } cases[] = {
        {now - 2 * kDayMs, VqColors::accent()},
        {now - 3 * kDayMs, VqColors::accent()},
        {now - 3 * kDayMs - 3600 * 1000, QColor::fromRgba(0xFF4A7FD1)},
        {now - 10 * kDayMs, QColor::fromRgba(0xFF4A7FD1)},
        {now - 30 * kDayMs, grey},
        {now - 90 * kDayMs, faded},
        {0, faded},
        {-5, faded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(VqRoomTile::freshnessColor(c.at, fallback, clock).rgba(), c.expected.rgba());
    }
    // The faded mix really is between the fallback and grey, nearer grey.
    EXPECT_GT(faded.green(), fallback.green());
    EXPECT_LT(faded.red(), fallback.red());
}

TEST_F(ThemeTest, SubToneIsTwentyEightPercentFromTheSecondColour) {
    const QColor a(200, 100, 0), b(0, 100, 200);
    const QColor mix = VqRoomTile::subTone(a, b);
    EXPECT_TRUE(colorNear(mix, QColor(56, 100, 144), 1));
}

TEST_F(ThemeTest, SwitchingDarkToMidnightRepaintsExistingWidgetsInTheNewAccent) {
    applyVqTheme(VqPalette::dark());
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* button = new VqBtn(QStringLiteral("Connect"));
    layout->addWidget(button);
    const QPoint probe(6, 16);
    QImage before = shot(&window, QStringLiteral("theme-switch-dark"), QSize(200, 80));
    EXPECT_TRUE(colorNear(before.pixelColor(button->mapTo(&window, probe)),
                          QColor::fromRgba(VqPalette::dark().accent)));

    QSignalSpy changed(&VqThemeNotifier::instance(), &VqThemeNotifier::changed);
    applyVqTheme(VqPalette::midnight());
    applyVqTheme(VqPalette::midnight());  // applying the same palette again does nothing
    EXPECT_EQ(changed.count(), 1);
    QImage after = shot(&window, QStringLiteral("theme-switch-midnight"));
    EXPECT_TRUE(colorNear(after.pixelColor(button->mapTo(&window, probe)),
                          QColor::fromRgba(VqPalette::midnight().accent)));
}

TEST_F(ThemeTest, ThemedButtonsAndFieldsFollowThePalette) {
    for (const VqPalette* palette : {&VqPalette::light(), &VqPalette::midnight()}) {
        applyVqTheme(*palette);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* filled = new QPushButton(QStringLiteral("Go"));
        setVqButtonKind(filled, VqButtonKind::filled);
        auto* off = new QPushButton(QStringLiteral("Go"));
        setVqButtonKind(off, VqButtonKind::filled);
        off->setEnabled(false);
        layout->addWidget(filled);
        layout->addWidget(off);
        const QImage image = shot(&window, QString(), QSize(240, 160));
        const auto inside = [&](QWidget* w) {
            return w->mapTo(&window, QPoint(4, w->height() / 2));
        };
        EXPECT_TRUE(colorNear(image.pixelColor(inside(filled)), VqColors::accent()));
        QColor faint = VqColors::accent();
        faint.setAlphaF(0.35);
        EXPECT_TRUE(
            colorNear(image.pixelColor(inside(off)), compositeOver(faint, VqColors::panel())));
        // The filled button's corners are rounded (radius 10): its corner pixel shows the window.
        EXPECT_TRUE(colorNear(image.pixelColor(filled->mapTo(&window, QPoint(0, 0))),
                              VqColors::background(), 6));
    }
}

TEST_F(ThemeTest, TextFieldOutlineIsOneWideAndOneAndAHalfWhenFocused) {
    for (const VqPalette* palette : {&VqPalette::light(), &VqPalette::dark()}) {
        applyVqTheme(*palette);
        const QColor fill = palette->isDark() ? VqColors::panelAlt() : QColor(Qt::white);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* plain = new QLineEdit;
        auto* focused = new QLineEdit;
        layout->addWidget(plain);
        layout->addWidget(focused);
        window.resize(240, 140);
        window.show();
        QApplication::setActiveWindow(&window);
        focused->setFocus();
        ASSERT_TRUE(waitFor([&] { return focused->hasFocus(); }));
        const QImage image = shot(&window, QStringLiteral("text-fields"));
        const auto at = [&](QWidget* w, int x) {
            return image.pixelColor(w->mapTo(&window, QPoint(x, w->height() / 2)));
        };
        EXPECT_TRUE(colorNear(at(plain, 0), VqColors::line2()));
        EXPECT_TRUE(colorNear(at(plain, 1), fill));
        EXPECT_TRUE(colorNear(at(focused, 0), VqColors::accent()));
        EXPECT_TRUE(colorNear(at(focused, 1), lerpColor(fill, VqColors::accent(), 0.5), 6));
        EXPECT_TRUE(colorNear(at(focused, 2), fill));
    }
}
