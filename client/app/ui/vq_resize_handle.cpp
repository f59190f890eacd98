#include "ui/vq_resize_handle.h"

#include <QMouseEvent>
#include <QPainter>

#include "ui/sidebar_width_prefs.h"
#include "ui/vq_theme.h"

namespace vq {

VqResizeHandle::VqResizeHandle(SidebarWidthPrefs* prefs, QWidget* parent)
    : QWidget(parent), prefs_(prefs) {
    setFixedWidth(kWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    setCursor(Qt::SplitHCursor);
    setAttribute(Qt::WA_TranslucentBackground);
}

void VqResizeHandle::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    dragging_ = true;
    lastX_ = event->globalPosition().x();
    update();
}

void VqResizeHandle::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) return QWidget::mouseMoveEvent(event);
    const qreal x = event->globalPosition().x();
    prefs_->setWidth(prefs_->value() + (x - lastX_));
    lastX_ = x;
}

void VqResizeHandle::mouseReleaseEvent(QMouseEvent* event) {
    if (!dragging_ || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    dragging_ = false;
    prefs_->save();
    update();
}

void VqResizeHandle::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
    dragging_ = false;
    prefs_->setWidth(SidebarWidthPrefs::kDefault);
    prefs_->save();
    update();
}

void VqResizeHandle::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void VqResizeHandle::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

void VqResizeHandle::paintEvent(QPaintEvent*) {
    if (!hovered_ && !dragging_) return;
    QPainter p(this);
    p.fillRect(QRectF((width() - 2) / 2.0, 0, 2, height()), VqColors::accent());
}

}  // namespace vq
