#include "ui/cloud/cloud_widgets.h"

#include <QBoxLayout>
#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <cmath>

namespace vq::app::cloud {

// ---- CloudPanel

CloudPanel::CloudPanel(QWidget* parent) : QWidget(parent) {
    body_ = new QVBoxLayout(this);
    body_->setContentsMargins(13, 13, 13, 13);
    body_->setSpacing(6);
    setAttribute(Qt::WA_TranslucentBackground);
}

void CloudPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.setBrush(VqColors::panel());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// ---- CloudBadge

CloudBadge::CloudBadge(const QString& text, VqColorRole role, QWidget* parent)
    : QWidget(parent), text_(text), role_(role) {
    setFont(vqFont(kVqBodyFamily, 10.5, 700));
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, this,
            qOverload<>(&QWidget::update));
}

QSize CloudBadge::sizeHint() const {
    const QFontMetrics fm(font());
    return QSize(fm.horizontalAdvance(text_) + 14, fm.height() + 4);
}

void CloudBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = role_();
    fill.setAlphaF(0.12);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    const QRectF r = QRectF(rect());
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(role_());
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text_);
}

// ---- StatusDot

StatusDot::StatusDot(VqColorRole role, QWidget* parent) : QWidget(parent), role_(role) {
    setFixedSize(8, 8);
}

void StatusDot::setRole(VqColorRole role) {
    role_ = role;
    update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(role_());
    p.drawEllipse(QRectF(rect()));
}

// ---- AccountChip

namespace {

class ChipRemove : public QAbstractButton {
  public:
    explicit ChipRemove(QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(14, 14);
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(VqColors::textMuted(), 1.4, Qt::SolidLine, Qt::RoundCap));
        const QRectF r = QRectF(rect()).adjusted(4, 4, -4, -4);
        p.drawLine(r.topLeft(), r.bottomRight());
        p.drawLine(r.topRight(), r.bottomLeft());
    }
};

}  // namespace

AccountChip::AccountChip(const QString& label, bool removable, QWidget* parent)
    : QWidget(parent), label_(label) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(9, 3, removable ? 4 : 9, 3);
    row->setSpacing(3);
    auto* text = bodyLabel(label, &VqColors::textSecondary, 11.5, 600);
    row->addWidget(text);
    if (removable) {
        remove_ = new ChipRemove(this);
        remove_->setAccessibleName(QStringLiteral("× ") + label);
        row->addWidget(remove_);
        connect(remove_, &QAbstractButton::clicked, this, &AccountChip::removeClicked);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void AccountChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.setBrush(VqColors::panelAlt());
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

// ---- TextButton

TextButton::TextButton(const QString& text, VqColorRole role, double pixelSize, QWidget* parent)
    : QAbstractButton(parent), role_(role), pixelSize_(pixelSize) {
    setText(text);
    setFont(vqFont(kVqBodyFamily, pixelSize, 700));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize TextButton::sizeHint() const {
    const QFontMetrics fm(font());
    return QSize(fm.horizontalAdvance(text()) + 8, fm.height() + 8);
}

void TextButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QFont f = font();
    f.setUnderline(hovered_ && isEnabled());
    p.setFont(f);
    QColor c = isEnabled() ? role_() : VqColors::textMuted();
    p.setPen(c);
    p.drawText(rect(), Qt::AlignCenter, text());
}

void TextButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void TextButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// ---- ToggleSwitch

ToggleSwitch::ToggleSwitch(double scale, QWidget* parent) : QAbstractButton(parent), scale_(scale) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const {
    return QSize(int(std::ceil(46 * scale_)), int(std::ceil(26 * scale_)));
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(0, 0, 46 * scale_, 26 * scale_)
                             .translated((width() - 46 * scale_) / 2, (height() - 26 * scale_) / 2);
    QColor fill = isChecked() ? VqColors::accent() : VqColors::line2();
    if (!isEnabled()) fill.setAlphaF(0.45);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal d = track.height() - 6 * scale_;
    const qreal x = isChecked() ? track.right() - 3 * scale_ - d : track.left() + 3 * scale_;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 3 * scale_, d, d));
}

// ---- ResponsiveColumns

ResponsiveColumns::ResponsiveColumns(QWidget* first, QWidget* second, int firstStretch,
                                     int secondStretch, int gap, QWidget* parent)
    : QWidget(parent),
      first_(first),
      second_(second),
      firstStretch_(firstStretch),
      secondStretch_(secondStretch) {
    layout_ = new QBoxLayout(QBoxLayout::TopToBottom, this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(gap);
    layout_->addWidget(first_);
    layout_->addWidget(second_);
}

bool ResponsiveColumns::sideBySide() const {
    return layout_->direction() == QBoxLayout::LeftToRight;
}

void ResponsiveColumns::setSideBySide(bool wide) {
    if (wide == sideBySide()) return;
    layout_->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    layout_->setStretchFactor(first_, wide ? firstStretch_ : 0);
    layout_->setStretchFactor(second_, wide ? secondStretch_ : 0);
}

void relayoutUp(QWidget* widget) {
    // New cards settle their own rows once they are shown: a card laid out before its
    // column had its final width keeps rows squeezed for that width otherwise.
    QTimer::singleShot(0, widget, [widget] {
        for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (QLayout* l = child->layout()) l->invalidate();
    });
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (QLayout* l = w->layout()) l->invalidate();
        w->updateGeometry();
        if (w->isWindow()) break;
    }
}

VqLabel* bodyLabel(const QString& text, VqColorRole role, double size, int weight, bool wrap) {
    auto* label = new VqLabel(text, role, vqFont(kVqBodyFamily, size, weight));
    label->setWordWrap(wrap);
    return label;
}

}  // namespace vq::app::cloud
