#include "ui/vq_icon_button.h"

#include <QPainter>
#include <QtMath>

#include "ui/vq_icon.h"
#include "ui/vq_theme.h"

namespace vq {

IconButton::IconButton(const QString& icon, const QString& tip, qreal iconSize, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), iconSize_(iconSize) {
    setToolTip(tip);
    setAccessibleName(tip);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void IconButton::setIcon(const QString& icon) {
    icon_ = icon;
    update();
}

QSize IconButton::sizeHint() const {
    const int side = qCeil(iconSize_) + 14;
    return {side, side};
}

void IconButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (hovered_ || isDown()) {
        QColor c = VqColors::textPrimary();
        c.setAlphaF(isDown() ? 0.12 : 0.07);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawEllipse(QRectF(rect()));
    }
    const QPixmap pm =
        VqIcon::pixmap(icon_, iconSize_, VqColors::textSecondary(), devicePixelRatioF());
    p.drawPixmap(QPointF((width() - iconSize_) / 2, (height() - iconSize_) / 2), pm);
}

void IconButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}

void IconButton::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

}  // namespace vq
