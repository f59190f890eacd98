#include "ui/vq_focus_ring.h"

#include <QEvent>
#include <QFocusEvent>
#include <QPainter>

#include "ui/vq_theme.h"

namespace vq {
namespace {

const char* const kRingProperty = "vqFocusRing";

bool fromKeyboard(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
           reason == Qt::ShortcutFocusReason;
}

// Focus that goes and comes with the window or a popup, not with the user's choice.
bool passing(Qt::FocusReason reason) {
    return reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
}

}  // namespace

VqFocusRing* VqFocusRing::attach(QWidget* target, qreal radius) {
    if (VqFocusRing* ring = of(target)) {
        ring->radius_ = radius;
        ring->update();
        return ring;
    }
    return new VqFocusRing(target, radius);
}

VqFocusRing* VqFocusRing::of(const QWidget* target) {
    return qobject_cast<VqFocusRing*>(target->property(kRingProperty).value<QObject*>());
}

VqFocusRing::VqFocusRing(QWidget* target, qreal radius)
    : QWidget(target->parentWidget()), target_(target), radius_(radius) {
    setObjectName(QStringLiteral("vqFocusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    target->setProperty(kRingProperty, QVariant::fromValue(static_cast<QObject*>(this)));
    target->installEventFilter(this);
    connect(target, &QObject::destroyed, this, &QObject::deleteLater);
}

bool VqFocusRing::eventFilter(QObject* watched, QEvent* event) {
    if (watched != target_) return false;
    switch (event->type()) {
        case QEvent::FocusIn: {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (!passing(reason)) keyboard_ = fromKeyboard(reason);
            setOn(keyboard_);
            break;
        }
        case QEvent::FocusOut:
            if (!passing(static_cast<QFocusEvent*>(event)->reason())) keyboard_ = false;
            setOn(false);
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            keyboard_ = false;
            setOn(false);
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (isVisible()) follow();
            break;
        case QEvent::Show:
            setOn(keyboard_ && target_->hasFocus());
            break;
        case QEvent::Hide:
            setOn(false);
            break;
        case QEvent::ParentChange:
            setParent(target_->parentWidget());
            setOn(false);
            break;
        default:
            break;
    }
    return false;
}

void VqFocusRing::setOn(bool on) {
    if (on && target_ && target_->isVisible() && parentWidget()) {
        follow();
        raise();
        show();
    } else {
        hide();
    }
}

void VqFocusRing::follow() {
    if (!target_ || !parentWidget()) return;
    const int out = kGap + kWidth;
    const QRect at(target_->mapTo(parentWidget(), QPoint(0, 0)), target_->size());
    setGeometry(at.adjusted(-out, -out, out, out));
}

void VqFocusRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(VqColors::accent(), kWidth));
    p.setBrush(Qt::NoBrush);
    const qreal half = kWidth / 2.0;
    const qreal r = radius_ + kGap + half;
    p.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), r, r);
}

}  // namespace vq
