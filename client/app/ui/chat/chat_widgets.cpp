#include "ui/chat/chat_widgets.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "ui/vq_icon.h"
#include "ui/vq_theme.h"

namespace vq::chat {

Ink fixedInk(QColor c) {
    return [c] { return c; };
}

void showPlaced(QWidget* child) {
    child->setAttribute(Qt::WA_Resized);
    child->show();
}

// ---- PillLabel

PillLabel::PillLabel(const QString& text, Look look, QWidget* parent)
    : QWidget(parent), text_(text), look_(std::move(look)) {
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize PillLabel::sizeHint() const {
    const QFontMetricsF fm(look_.font);
    return QSize(
        static_cast<int>(std::ceil(fm.horizontalAdvance(text_))) + look_.padding.left() +
            look_.padding.right(),
        static_cast<int>(std::ceil(fm.height())) + look_.padding.top() + look_.padding.bottom());
}

void PillLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (look_.fill) {
        p.setPen(Qt::NoPen);
        p.setBrush(look_.fill());
        p.drawRoundedRect(QRectF(rect()), look_.radius, look_.radius);
    }
    p.setFont(look_.font);
    p.setPen(look_.ink());
    p.drawText(rect().marginsRemoved(look_.padding), Qt::AlignCenter | Qt::TextSingleLine, text_);
}

// ---- Chip

Chip::Chip(const QString& text, const QFont& font, Ink ink, bool tappable, QWidget* parent)
    : QAbstractButton(parent), ink_(std::move(ink)), tappable_(tappable) {
    setText(text);
    setFont(font);
    setAccessibleName(text);
    setEnabled(true);
    setFocusPolicy(tappable ? Qt::TabFocus : Qt::NoFocus);
    if (tappable) setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QColor Chip::borderColor() const {
    return tappable_ ? VqColors::accent() : VqColors::cardBorder();
}

QSize Chip::sizeHint() const {
    const QFontMetricsF fm(font());
    return QSize(static_cast<int>(std::ceil(fm.horizontalAdvance(text()))) + 16 + 2,
                 static_cast<int>(std::ceil(fm.height())) + 2 + 2);
}

void Chip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (tappable_ && hovered_) {
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(VqColors::accent(), 0.08));
        p.drawRoundedRect(r, 9, 9);
    }
    p.setPen(QPen(borderColor(), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, 9, 9);
    p.setPen(ink_());
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

void Chip::enterEvent(QEnterEvent* e) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(e);
}

void Chip::leaveEvent(QEvent* e) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(e);
}

// ---- TextButton

TextButton::TextButton(const QString& text, Look look, QWidget* parent)
    : QAbstractButton(parent), look_(std::move(look)) {
    setText(text);
    setAccessibleName(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TextButton::setLook(Look look) {
    look_ = std::move(look);
    updateGeometry();
    update();
}

QSize TextButton::sizeHint() const {
    const QFontMetricsF fm(look_.font);
    double w = fm.horizontalAdvance(text()) + look_.padding.left() + look_.padding.right();
    if (!look_.icon.isEmpty()) w += look_.iconSize + (text().isEmpty() ? 0 : look_.gap);
    const double h =
        std::max(fm.height(), look_.iconSize) + look_.padding.top() + look_.padding.bottom();
    return QSize(static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h)))
        .expandedTo(look_.minimum);
}

void TextButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = look_.ink();
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (look_.fill) {
        p.setPen(Qt::NoPen);
        p.setBrush(look_.fill());
        p.drawRoundedRect(r, look_.radius, look_.radius);
    }
    if (hovered_ || hasFocus()) {
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(ink, 0.08));
        p.drawRoundedRect(r, look_.radius, look_.radius);
    }
    if (look_.outline) {
        p.setPen(QPen(look_.outline(), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r, look_.radius, look_.radius);
    }
    // The content keeps the padding on every side: narrower than it wants, the label is
    // cut with an ellipsis before the right padding rather than at the edge.
    const QRectF inner = QRectF(rect()).marginsRemoved(look_.padding.toMarginsF());
    const QFontMetricsF fm(look_.font);
    const bool hasIcon = !look_.icon.isEmpty();
    const double iconPart = hasIcon ? look_.iconSize + (text().isEmpty() ? 0 : look_.gap) : 0;
    double x = inner.left();
    if (look_.centred)
        x += std::max(0.0, inner.width() - iconPart - fm.horizontalAdvance(text())) / 2;
    if (hasIcon) {
        const QPixmap icon = VqIcon::pixmap(look_.icon, look_.iconSize, ink, devicePixelRatioF());
        p.drawPixmap(QPointF(x, inner.center().y() - look_.iconSize / 2), icon);
        x += iconPart;
    }
    const QRectF label(x, inner.top(), std::max(0.0, inner.right() - x), inner.height());
    p.setPen(ink);
    p.setFont(look_.font);
    p.drawText(label, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
               fm.elidedText(text(), Qt::ElideRight, label.width()));
}

void TextButton::enterEvent(QEnterEvent* e) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(e);
}

void TextButton::leaveEvent(QEvent* e) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(e);
}

// ---- PillWrap

PillWrap::PillWrap(QWidget* parent) : QWidget(parent) {
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

void PillWrap::addPill(PillLabel* pill) {
    pill->setParent(this);
    pills_.append(pill);
    updateGeometry();
}

int PillWrap::place(int width, bool apply) {
    constexpr int kSpacing = 4, kRunSpacing = 2;
    int x = 0, y = 0, line = 0;
    for (PillLabel* pill : pills_) {
        const QSize s = pill->sizeHint();
        if (x > 0 && x + s.width() > width) {
            x = 0;
            y += line + kRunSpacing;
            line = 0;
        }
        if (apply) pill->setGeometry(x, y, std::min(s.width(), width), s.height());
        x += s.width() + kSpacing;
        line = std::max(line, s.height());
    }
    return y + line;
}

int PillWrap::heightForWidth(int width) const {
    return const_cast<PillWrap*>(this)->place(width, false);
}

QSize PillWrap::sizeHint() const {
    int w = 0;
    for (PillLabel* pill : pills_) w += pill->sizeHint().width() + 4;
    w = std::max(0, w - 4);
    return {w, heightForWidth(w)};
}

void PillWrap::resizeEvent(QResizeEvent*) {
    place(width(), true);
}

}  // namespace vq::chat
