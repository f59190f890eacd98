#pragma once
// What the app's windows tell accessibility clients (screen readers, and the AT-SPI
// tree walks of the desktop end-to-end tests), where Qt's own answer is unsafe.
//
// Qt 6.4's accessible scroll area hands out its children (the viewport, the containers of
// the scroll bars that show, the corner widget) by index without checking the index: a
// client that counted the children while a scroll bar showed and asks for the last one
// after the bar hid (a list that shrank, a window made taller) makes it read past its
// list and the app crashes. Scroll areas answer through `VqScrollAreaAccessible` instead:
// the same children in the same order, an index out of range answered with none.
//
//   QApplication app(argc, argv);
//   vq::installAccessibleFixes();  // once, before the first window shows

#include <QAccessibleWidget>
#include <QWidgetList>

namespace vq {

class VqScrollAreaAccessible : public QAccessibleWidget {
  public:
    explicit VqScrollAreaAccessible(QWidget* area);

    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;

  private:
    QWidgetList accessibleChildren() const;
};

// Registers the factory that gives scroll areas (QScrollArea and QAbstractScrollArea
// themselves; the item views and text editors keep Qt's own) the interface above.
// Idempotent.
void installAccessibleFixes();

}  // namespace vq
