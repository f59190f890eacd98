#pragma once
// The kit's mark of keyboard focus: a ring 2 wide in the accent colour, 2 outside the
// rounded outline of the widget it follows. It shows while the widget holds focus that
// came from the keyboard (Tab, Backtab, a shortcut) and leaves with the focus or on a
// click, so a pressed button never shows it.
//
//   VqFocusRing::attach(button, 8);             // 8: the button's corner radius
//   VqFocusRing::of(button)->isVisible();       // shown now
//
// The ring is a sibling drawn over its widget (its parent's child, never taking a click),
// so it may reach past the widget's own rectangle; the parent keeps room for it.

#include <QPointer>
#include <QWidget>

namespace vq {

class VqFocusRing : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kGap = 2;
    static constexpr int kWidth = 2;

    // The ring of `target` (made on first call; the radius is the target's corners').
    static VqFocusRing* attach(QWidget* target, qreal radius);
    static VqFocusRing* of(const QWidget* target);

    QWidget* target() const { return target_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    VqFocusRing(QWidget* target, qreal radius);
    void follow();
    void setOn(bool on);

    QPointer<QWidget> target_;
    qreal radius_;
    // The focus came from the keyboard: kept while the window is away, so that the ring
    // comes back with it.
    bool keyboard_ = false;
};

}  // namespace vq
