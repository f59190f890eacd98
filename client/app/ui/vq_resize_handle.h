#pragma once
// The thin grip on the sidebar's edge. Dragging it widens or narrows the sidebar
// live (SidebarWidthPrefs::setWidth, clamped to 180..480); the width is saved once,
// when the drag ends. A double click returns to 240 and saves.
//
//   auto* grip = new VqResizeHandle(&SidebarWidthPrefs::instance());
//   connect(&SidebarWidthPrefs::instance(), &SidebarWidthPrefs::changed, sidebar,
//           [sidebar] { sidebar->setFixedWidth(qRound(SidebarWidthPrefs::instance().value())); });

#include <QWidget>

namespace vq {

class SidebarWidthPrefs;

class VqResizeHandle : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 6;

    explicit VqResizeHandle(SidebarWidthPrefs* prefs, QWidget* parent = nullptr);
    bool isDragging() const { return dragging_; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    SidebarWidthPrefs* prefs_;
    bool dragging_ = false;
    bool hovered_ = false;
    qreal lastX_ = 0;
};

}  // namespace vq
