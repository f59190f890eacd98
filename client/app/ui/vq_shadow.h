#pragma once
// Soft shadows of rounded boxes, drawn like CSS box shadows: the box's shape in the
// shadow colour, moved by the offset and blurred (sigma = blur × 0.57735 + 0.5).
// Blurred images are cached by size, radius and shadow.

#include <QColor>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace vq {

struct VqShadow {
    QColor color;
    QPointF offset;
    qreal blurRadius;
};

// Draws the shadows of the rounded rectangle `box` (radius clamped to half its short
// side), under where the box itself will be drawn.
void paintBoxShadows(QPainter& painter, const QRectF& box, qreal radius,
                     const QList<VqShadow>& shadows);

// The shadow of a surface raised `elevation` above its background, as the framework's
// elevated buttons and snackbars cast it: a tight key shadow and a wider, softer one,
// both further down the higher it is. None at 0.
QList<VqShadow> vqElevationShadows(qreal elevation);

// How far the shadows reach beyond the box on each side.
QMarginsF boxShadowExtent(const QList<VqShadow>& shadows);

// Draws a widget's box shadows from behind it, so they fall outside the widget
// without changing its size or layout. Children are clipped to their parents, so the
// shadow lives in the nearest ancestor with room for it (the window at the latest),
// stacked under the branch that holds the widget. It follows the widget's geometry,
// visibility and parents, and goes away with it.
class VqShadowUnder : public QWidget {
    Q_OBJECT
  public:
    VqShadowUnder(QWidget* target, qreal radius);
    void setShadows(const QList<VqShadow>& shadows);
    const QList<VqShadow>& shadows() const { return shadows_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void sync();
    void watch(QWidget* host);

    QPointer<QWidget> target_;
    QList<QPointer<QWidget>> watched_;
    qreal radius_;
    QList<VqShadow> shadows_;
};

}  // namespace vq
