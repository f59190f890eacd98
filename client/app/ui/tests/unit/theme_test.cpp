#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QEnterEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "kit_test_util.h"
#include "ui/shot.h"
#include "ui/vq_field_label.h"
#include "ui/vq_room_tile.h"
#include "ui/vq_theme.h"
#include "ui/vq_ui_kit.h"

using namespace vq;
using vq::test::colorNear;

namespace {

class ThemeTest : public ::testing::Test {
  protected:
    // Each case starts from the kit's light theme, whichever ran before it (ctest runs
    // every case alone).
    void SetUp() override { applyVqTheme(VqPalette::light()); }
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

// A filled (elevated) button is flat at rest, raised 2 while the pointer is over it or
// the keyboard focused it, 6 while held down; disabled it stays flat. The shadow is
// drawn behind the button, below it in the window, and the label stays as sharp as at
// rest.
TEST_F(ThemeTest, ElevatedButtonsRiseWithTheirState) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(30, 30, 30, 30);
    layout->setSpacing(30);
    auto* button = new QPushButton(QStringLiteral("Continue"));
    setVqButtonKind(button, VqButtonKind::filled);
    auto* other = new QPushButton(QStringLiteral("Other"));
    setVqButtonKind(other, VqButtonKind::outlined);
    layout->addWidget(button);
    layout->addWidget(other);
    window.resize(260, 200);
    window.show();
    QApplication::setActiveWindow(&window);
    const QImage rest = shot(&window, QStringLiteral("elevated-rest"));
    // Just below the button's middle: the window's own background while it is flat.
    const auto below = [&](const QImage& image) {
        return image.pixelColor(
            button->mapTo(&window, QPoint(button->width() / 2, button->height() + 3)));
    };
    // The button's face, its rounded corners (where the shadow shows) left out.
    const QRect label =
        QRect(button->mapTo(&window, QPoint(0, 0)), button->size()).adjusted(10, 0, -10, 0);
    const QColor ground = below(rest);

    const auto enter = [&](QWidget* w) {
        QEnterEvent e(QPointF(5, 5), QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)));
        QApplication::sendEvent(w, &e);
    };
    const auto leave = [&](QWidget* w) {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        int elevation;
    };
    QImage hoveredShot;
    int hoveredShadow = 0, pressedShadow = 0;
    const Step steps[] = {
        {"at rest", [] {}, 0},
        {"hovered", [&] { enter(button); }, 2},
        {"pressed", [&] { QTest::mousePress(button, Qt::LeftButton); }, 6},
        {"released, still hovered", [&] { QTest::mouseRelease(button, Qt::LeftButton); }, 2},
        {"left", [&] { leave(button); }, 0},
        {"focused by a click", [&] { button->setFocus(Qt::MouseFocusReason); }, 0},
        {"focus elsewhere", [&] { other->setFocus(Qt::MouseFocusReason); }, 0},
        {"focused from the keyboard", [&] { button->setFocus(Qt::TabFocusReason); }, 2},
        {"focus gone", [&] { other->setFocus(Qt::TabFocusReason); }, 0},
        {"disabled, hovered",
         [&] {
             button->setEnabled(false);
             enter(button);
         },
         0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(vqButtonElevation(button), s.elevation);
        const QImage image = shot(&window, QString());
        if (s.elevation == 0) {
            EXPECT_TRUE(colorNear(below(image), ground, 1));
        } else {
            EXPECT_LT(below(image).lightness(), ground.lightness() - 4);
        }
        if (s.elevation == 6) pressedShadow = below(image).lightness();
        if (s.elevation == 2 && hoveredShot.isNull()) {
            hoveredShot = image;
            hoveredShadow = below(image).lightness();
        }
    }
    // Held down the shadow is deeper than hovered; raised, the button's own pixels (its
    // label included) are what they were at rest: nothing blurs them.
    EXPECT_LT(pressedShadow, hoveredShadow);
    ASSERT_FALSE(hoveredShot.isNull());
    EXPECT_TRUE(hoveredShot.copy(label) == rest.copy(label));
    EXPECT_EQ(vqButtonElevation(other), 0) << "an outlined button is never raised";
    // A button that stops being filled loses its shadow.
    button->setEnabled(true);
    enter(button);
    EXPECT_EQ(vqButtonElevation(button), 2);
    setVqButtonKind(button, VqButtonKind::outlined);
    EXPECT_EQ(vqButtonElevation(button), 0);
    EXPECT_TRUE(colorNear(below(shot(&window, QString())), ground, 1));
}

// Density: each vertical step takes 4 above and below (never below 0) and each step 4 from
// the minimum size; the sides keep their padding and only grow with a positive step.
TEST_F(ThemeTest, CompactDensityLowersAndShrinksButKeepsTheSides) {
    const struct {
        QMargins padding;
        VqDensity density;
        QMargins want;
    } paddings[] = {
        {{12, 6, 12, 6}, kVqCompact, {12, 0, 12, 0}},   // a guide chat's button
        {{6, 10, 6, 10}, kVqCompact, {6, 2, 6, 2}},     // a segment of a tab row
        {{6, 10, 6, 10}, {}, {6, 10, 6, 10}},           // standard density
        {{16, 10, 16, 10}, {-1, 0}, {16, 10, 16, 10}},  // narrower: the sides stay
        {{16, 10, 16, 10}, {1, 1}, {20, 14, 20, 14}},   // wider: every side grows
    };
    for (const auto& c : paddings) EXPECT_EQ(vqDensePadding(c.padding, c.density), c.want);
    EXPECT_EQ(vqDenseMinimum({64, 40}, kVqCompact), QSize(56, 32));
    EXPECT_EQ(vqDenseMinimum({4, 4}, kVqCompact), QSize(0, 0));
}

// A labelled field: empty and unfocused, the label sits inside where the text goes and
// no hint shows; focused or filled, the label rides the outline's top edge in a gap of
// the outline, and the hint shows while the field is empty.
TEST_F(ThemeTest, FieldLabelsFloatWhenTheFieldIsFocusedOrFilled) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(20, 20, 20, 20);
    auto* field = new QLineEdit;
    field->setPlaceholderText(QStringLiteral("Leave blank to settle it later"));
    auto* label = VqFieldLabel::attach(field, QStringLiteral("Name"));
    EXPECT_EQ(VqFieldLabel::attach(field, QStringLiteral("Name")), label) << "one label a field";
    auto* other = new QLineEdit;
    layout->addWidget(field);
    layout->addWidget(other);
    window.resize(320, 160);
    window.show();
    QApplication::setActiveWindow(&window);
    other->setFocus();
    ASSERT_TRUE(waitFor([&] { return other->hasFocus(); }));
    const int outlineTop = VqFieldLabel::kOutlineTop;

    struct Step {
        const char* what;
        std::function<void()> act;
        bool floating;
        QString placeholder;
    };
    const QString hint = QStringLiteral("Leave blank to settle it later");
    const Step steps[] = {
        {"empty", [] {}, false, {}},
        {"focused", [&] { field->setFocus(); }, true, hint},
        {"typed into", [&] { QTest::keyClicks(field, QStringLiteral("Plans")); }, true, hint},
        {"left filled", [&] { other->setFocus(); }, true, hint},
        {"emptied", [&] { field->clear(); }, false, {}},
        {"filled by the program", [&] { field->setText(QStringLiteral("Budget")); }, true, hint},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        QApplication::processEvents();
        EXPECT_EQ(label->isFloating(), s.floating);
        EXPECT_EQ(field->placeholderText(), s.placeholder);
        const QRectF at = label->labelRect();
        const QRectF gap = field->property("vqOutlineGap").toRectF();
        if (s.floating) {
            EXPECT_NEAR(at.center().y(), outlineTop, 0.6) << "on the outline's top edge";
            EXPECT_TRUE(gap.contains(QPointF(at.center().x(), outlineTop)));
            EXPECT_LE(gap.left(), at.left() - 4);
            EXPECT_GE(gap.right(), at.right() + 4);
        } else {
            EXPECT_TRUE(gap.isEmpty());
            EXPECT_GT(at.top(), outlineTop + 4) << "inside the outlined box";
            EXPECT_LT(at.bottom(), field->height() - 4);
        }
    }
    // Drawn: the outline is open where the floating label sits and closed beside it.
    const QImage image = shot(&window, QStringLiteral("field-label-filled"));
    const QPoint origin = field->mapTo(&window, QPoint(0, 0));
    const QRectF at = label->labelRect();
    const int y = origin.y() + outlineTop;
    const auto isOutline = [&](int x) {
        return colorNear(image.pixelColor(origin.x() + x, y), VqColors::line2(), 24);
    };
    EXPECT_FALSE(isOutline(int(at.left()) - 2)) << "the gap before the label";
    EXPECT_TRUE(isOutline(int(at.right()) + 12)) << "the outline after the gap";
    // Above the outline is the window's, not the field's fill.
    EXPECT_TRUE(colorNear(image.pixelColor(origin.x() + field->width() - 20, origin.y() + 2),
                          VqColors::background(), 2));
    field->clear();
    shot(&window, QStringLiteral("field-label-empty"));
}
