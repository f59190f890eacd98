#include "ui/vq_field_label.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPainter>

#include "ui/vq_theme.h"

namespace vq {
namespace {

// The content padding at the start of a field (the theme's text fields: 12 at the
// sides) and the outline's gap padding on each side of a floating label.
constexpr qreal kStart = 12;
constexpr qreal kGapPadding = 4;
// QLineEdit keeps this much between its contents and the text's start.
constexpr qreal kLineEditMargin = 2;

}  // namespace

VqFieldLabel* VqFieldLabel::attach(QLineEdit* field, const QString& text) {
    if (VqFieldLabel* existing = of(field)) {
        existing->setText(text);
        return existing;
    }
    return new VqFieldLabel(field, text);
}

VqFieldLabel* VqFieldLabel::of(const QLineEdit* field) {
    return field ? field->findChild<VqFieldLabel*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

VqFieldLabel::VqFieldLabel(QLineEdit* field, const QString& text)
    : QWidget(field), field_(field), text_(text), hint_(field->placeholderText()) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    field->setProperty("vqOutlineTop", kOutlineTop);
    // The text goes down by what the floating label takes above the outline, so it stays
    // centred in the outlined box.
    const QMargins m = field->textMargins();
    field->setTextMargins(m.left(), m.top() + kOutlineTop, m.right(), m.bottom());
    field->installEventFilter(this);
    connect(field, &QLineEdit::textChanged, this, &VqFieldLabel::sync);
    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, this,
            qOverload<>(&QWidget::update));
    setGeometry(field->rect());
    show();
    sync();
}

void VqFieldLabel::setText(const QString& text) {
    text_ = text;
    sync();
}

void VqFieldLabel::setHint(const QString& hint) {
    hint_ = hint;
    sync();
}

bool VqFieldLabel::isFloating() const {
    return field_ && (field_->hasFocus() || !field_->text().isEmpty());
}

QFont VqFieldLabel::font(bool floating) const {
    return vqFont(kVqBodyFamily, floating ? kTextSize * kFloatScale : kTextSize);
}

QRectF VqFieldLabel::labelRect() const {
    if (!field_) return {};
    const bool floating = isFloating();
    const QFontMetricsF fm(font(floating));
    const qreal available = std::max<qreal>(0, field_->width() - 2 * kStart);
    const qreal width = std::min(fm.horizontalAdvance(text_), available);
    const qreal height = fm.height();
    if (floating) return {kStart, kOutlineTop - height / 2, width, height};
    // At rest: where the field's text starts, centred in the outlined box.
    const QMargins text = field_->textMargins();
    const qreal boxTop = kOutlineTop, boxHeight = field_->height() - kOutlineTop;
    return {kStart + kLineEditMargin + text.left(), boxTop + (boxHeight - height) / 2, width,
            height};
}

void VqFieldLabel::sync() {
    if (!field_ || syncing_) return;
    syncing_ = true;
    const bool floating = isFloating();
    // The hint shows only once the label is out of its way.
    const QString placeholder = floating ? hint_ : QString();
    if (field_->placeholderText() != placeholder) field_->setPlaceholderText(placeholder);
    QRectF gap;
    if (floating && !text_.isEmpty()) {
        const QRectF label = labelRect();
        gap =
            QRectF(label.left() - kGapPadding, 0, label.width() + 2 * kGapPadding, kOutlineTop + 2);
    }
    if (field_->property("vqOutlineGap").toRectF() != gap) {
        field_->setProperty("vqOutlineGap", gap);
        field_->update();
    }
    syncing_ = false;
    update();
}

bool VqFieldLabel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_) {
        switch (event->type()) {
            case QEvent::Resize:
                setGeometry(field_->rect());
                sync();
                break;
            case QEvent::FocusIn:
            case QEvent::FocusOut:
            case QEvent::EnabledChange:
                sync();
                break;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void VqFieldLabel::paintEvent(QPaintEvent*) {
    if (!field_ || text_.isEmpty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const bool floating = isFloating();
    QColor color = field_->hasFocus() ? VqColors::accent() : VqColors::textSecondary();
    if (!field_->isEnabled()) color = VqColors::textMuted();
    p.setFont(font(floating));
    p.setPen(color);
    const QRectF r = labelRect();
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(p.font()).elidedText(text_, Qt::ElideRight, r.width() + 0.5));
}

}  // namespace vq
