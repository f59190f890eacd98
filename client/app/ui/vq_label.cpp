#include "ui/vq_label.h"

#include <QPainter>

namespace vq {

VqLabel::VqLabel(const QString& text, VqColorRole role, const QFont& font, QWidget* parent)
    : QLabel(parent), role_(role) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setFont(font);
    applyColor();
    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, this, &VqLabel::applyColor);
}

void VqLabel::setColorRole(VqColorRole role) {
    role_ = role;
    applyColor();
}

void VqLabel::setColor(const QColor& color) {
    fixed_ = color;
    applyColor();
}

QColor VqLabel::color() const {
    return fixed_.isValid() ? fixed_ : role_();
}

void VqLabel::setElide(bool elide) {
    elide_ = elide;
    setWordWrap(false);
    updateGeometry();
    update();
}

QSize VqLabel::minimumSizeHint() const {
    if (!elide_) return QLabel::minimumSizeHint();
    return QSize(0, QLabel::minimumSizeHint().height());
}

void VqLabel::applyColor() {
    QPalette pal = palette();
    const QColor c = color();
    if (pal.color(QPalette::WindowText) == c && pal.color(QPalette::Text) == c) return;
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    setPalette(pal);
}

void VqLabel::paintEvent(QPaintEvent* event) {
    if (!elide_) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter p(this);
    p.setPen(color());
    p.setFont(font());
    const QRect r = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
    p.drawText(r, static_cast<int>(alignment()) | Qt::TextSingleLine, shown);
}

}  // namespace vq
