#pragma once
// Helpers for reading rendered kit widgets pixel by pixel.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>

#include <cstdlib>
#include <functional>

namespace vq::test {

inline QColor pixelAt(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

// Channel-wise closeness of two opaque colours.
inline ::testing::AssertionResult colorNear(const QColor& actual, const QColor& expected,
                                            int tolerance = 2) {
    const int d = std::max({std::abs(actual.red() - expected.red()),
                            std::abs(actual.green() - expected.green()),
                            std::abs(actual.blue() - expected.blue())});
    if (d <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actual.name(QColor::HexArgb).toStdString() << " is not within " << tolerance << " of "
           << expected.name(QColor::HexArgb).toStdString();
}

// Number of consecutive rows in column x, starting from the first match, whose pixel
// satisfies `match`.
inline int runLengthDown(const QImage& image, int x, const std::function<bool(QColor)>& match) {
    int y = 0;
    while (y < image.height() && !match(image.pixelColor(x, y))) ++y;
    int count = 0;
    while (y < image.height() && match(image.pixelColor(x, y))) ++y, ++count;
    return count;
}

// Bounding box of the pixels whose alpha exceeds `threshold`.
inline QRect paintedBounds(const QImage& image, int threshold = 0) {
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() > threshold) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    if (right < 0) return QRect();
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace vq::test
