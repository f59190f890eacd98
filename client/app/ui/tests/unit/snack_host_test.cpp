#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QVBoxLayout>

#include "ui/shot.h"
#include "ui/snack_host.h"
#include "ui/vq_dialog.h"
#include "ui/vq_theme.h"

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
    EXPECT_TRUE(SnackHost::show(inner, QStringLiteral("Invite cancelled"), {60, {}, false}));
    EXPECT_TRUE(
        SnackHost::show(inner, QStringLiteral("Joined"), {60, QColor(0xF5, 0x7C, 0x00), true}));
    EXPECT_EQ(host->currentText(), QStringLiteral("Invite cancelled"));
    EXPECT_EQ(host->waiting(), 1);
    const QImage first = shot(&window, QStringLiteral("snack-first"));
    const QRect toast = host->currentToast()->geometry();
    EXPECT_EQ(toast.bottom(), window.height() - 1);
    EXPECT_EQ(toast.width(), window.width());

    ASSERT_TRUE(waitFor([&] { return host->currentText() == QStringLiteral("Joined"); }));
    EXPECT_EQ(hidden.count(), 1);
    const QImage second = shot(&window, QStringLiteral("snack-second"));
    const QRect floating = host->currentToast()->geometry();
    EXPECT_EQ(floating.left(), 15);
    EXPECT_EQ(second.pixelColor(floating.left() + 3, floating.center().y()),
              QColor(0xF5, 0x7C, 0x00));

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
