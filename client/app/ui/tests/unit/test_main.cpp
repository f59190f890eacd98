#include <gtest/gtest.h>

#include <QApplication>

#include "ui/vq_theme.h"

// Widget tests need one QApplication for the whole run, on the offscreen platform
// unless told otherwise.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    vq::applyVqTheme(vq::VqPalette::light());
    return RUN_ALL_TESTS();
}
