#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/shot.h"
#include "ui/snack_host.h"
#include "ui/vq_dialog.h"
#include "ui/vq_theme.h"
#include "ui/vq_toast.h"

using namespace vq;

TEST(SnackHost, ToastsShowOneAfterAnother) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* inner = new QLabel(QStringLiteral("content"));
    layout->addWidget(inner);
    SnackHost* host = SnackHost::install(&window);
    EXPECT_EQ(SnackHost::install(&window), host);
    shot(&window, QString(), QSize(420, 300));

    QSignalSpy shown(host, &SnackHost::toastShown);
    QSignalSpy hidden(host, &SnackHost::toastHidden);
    // Each toast stays until the test ends it (its timer fires at once), however slow
    // the machine: the checks never race its time on screen.
    const int stays = 600'000;
    auto* timer = host->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    const auto endCurrent = [timer] { timer->start(0); };
    EXPECT_TRUE(SnackHost::show(inner, QStringLiteral("Invite cancelled"), {stays, {}, false}));
    EXPECT_TRUE(
        SnackHost::show(inner, QStringLiteral("Joined"), {stays, QColor(0xF5, 0x7C, 0x00), true}));
    EXPECT_EQ(host->currentText(), QStringLiteral("Invite cancelled"));
    EXPECT_EQ(host->waiting(), 1);
    const QImage first = shot(&window, QStringLiteral("snack-first"));
    const QRect toast = host->currentToast()->geometry();
    EXPECT_EQ(toast.bottom(), window.height() - 1);
    EXPECT_EQ(toast.width(), window.width());

    endCurrent();
    ASSERT_TRUE(waitFor([&] { return host->currentText() == QStringLiteral("Joined"); }));
    EXPECT_EQ(hidden.count(), 1);
    const QImage second = shot(&window, QStringLiteral("snack-second"));
    const QRect floating = host->currentToast()->geometry();
    EXPECT_EQ(floating.left(), 15);
    EXPECT_EQ(second.pixelColor(floating.left() + 3, floating.center().y()),
              QColor(0xF5, 0x7C, 0x00));

    endCurrent();
    ASSERT_TRUE(waitFor([&] { return host->currentToast() == nullptr; }));
    ASSERT_EQ(shown.count(), 2);
    EXPECT_EQ(shown.at(0).at(0).toString(), QStringLiteral("Invite cancelled"));
    EXPECT_EQ(shown.at(1).at(0).toString(), QStringLiteral("Joined"));
}

TEST(SnackHost, AWidgetInADialogFindsTheWindowsHost) {
    QWidget window;
    SnackHost* host = SnackHost::install(&window);
    shot(&window, QString(), QSize(500, 400));
    VqDialog dialog(&window);
    auto* field = new QLabel(QStringLiteral("inside"));
    dialog.setContent(field);
    dialog.open();
    EXPECT_EQ(SnackHost::of(field), host);
}

TEST(SnackHost, AWidgetWithoutAHostShowsNothing) {
    QWidget lonely;
    EXPECT_EQ(SnackHost::of(&lonely), nullptr);
    EXPECT_FALSE(SnackHost::show(&lonely, QStringLiteral("lost")));
    EXPECT_TRUE(lonely.findChildren<QWidget*>().isEmpty());
    QWidget other;
    SnackHost::install(&other);
    EXPECT_EQ(SnackHost::of(&lonely), nullptr);
}

// The screens' toast: floating 15 from the window's edges, 4 s, in the palette's success
// colour or, for an error, its danger colour, and raised above the window (elevation 6):
// its shadow darkens the window just below it.
TEST(SnackHost, ScreenToastsFloatInTheirToneWithAShadow) {
    for (const VqPalette* palette : {&VqPalette::light(), &VqPalette::dark()}) {
        applyVqTheme(*palette);
        for (bool error : {false, true}) {
            SCOPED_TRACE(error ? "error" : "success");
            QWidget window;
            window.setAutoFillBackground(true);
            SnackHost* host = SnackHost::install(&window);
            const QImage before = shot(&window, QString(), QSize(420, 300));
            ASSERT_TRUE(vqToast(&window, QStringLiteral("Address copied"), error));
            const QImage image = shot(
                &window, error ? QStringLiteral("toast-error") : QStringLiteral("toast-success"));
            const QRect toast = host->currentToast()->geometry();
            EXPECT_EQ(toast.left(), 15);
            EXPECT_EQ(window.height() - 1 - toast.bottom(), 15);
            EXPECT_EQ(image.pixelColor(toast.left() + 8, toast.center().y()),
                      error ? VqColors::danger() : VqColors::success());
            const QPoint under(toast.center().x(), toast.bottom() + 4);
            if (!palette->isDark()) {
                EXPECT_LT(image.pixelColor(under).lightness(),
                          before.pixelColor(under).lightness() - 4);
            }
        }
    }
    applyVqTheme(VqPalette::light());
}
