#pragma once
// Screenshots of widgets for tests and the gallery: rendered at scale 1 after the
// window is exposed, with visible dialog windows over it composited in place, and
// written as PNG into the shot directory.
//
//   QImage image = vq::shot(window, "dialog-danger", QSize(560, 420));
//   EXPECT_EQ(QColor(image.pixel(10, 10)), ...);

#include <QImage>
#include <QSize>
#include <QString>

#include <functional>

class QWidget;

namespace vq {

// $VQ_SHOT_DIR, else "shots" in the current directory.
QString shotDirectory();

// Shows `widget` (resized to `size` when given), waits until its window is exposed
// and laid out, renders it with the dialogs that cover it, saves <dir>/<name>.png
// (no file when name is empty) and returns the image.
QImage shot(QWidget* widget, const QString& name, QSize size = QSize());

// Renders `widget` and the visible top-level windows whose parent lies in its window
// (dialogs), each at its place, without showing or saving anything.
QImage grabComposited(QWidget* widget);

// Processes events until `ready` holds or `timeoutMs` passes; returns whether it held.
bool waitFor(const std::function<bool()>& ready, int timeoutMs = 5000);

}  // namespace vq
