#include "ui/vq_ui_kit.h"

#include <QEvent>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>

#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "ui/vq_shadow.h"
#include "ui/vq_theme.h"

namespace vq {
namespace {

constexpr QRgb kAiFill = 0xFFFF9801;
constexpr QRgb kAiInk = 0xFF241703;

int ceilInt(qreal v) {
    return static_cast<int>(std::ceil(v - 1e-6));
}

// Draws `icon` in `color` (the icon's own colours are replaced, as a monochrome glyph).
void drawTintedIcon(QPainter& p, const QIcon& icon, const QRectF& at, const QColor& color,
                    qreal dpr) {
    const int side = ceilInt(at.width() * dpr);
    QImage image = icon.pixmap(QSize(side, side))
                       .toImage()
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter ip(&image);
        ip.setCompositionMode(QPainter::CompositionMode_SourceIn);
        ip.fillRect(image.rect(), color);
    }
    image.setDevicePixelRatio(dpr);
    p.drawImage(at.topLeft(), image);
}

}  // namespace

// ---- VqBtn ----------------------------------------------------------------------

VqBtn::VqBtn(const QString& label, VqBtnKind kind, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), shadow_(new VqShadowUnder(this, 999)) {
    setText(label);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, this, &VqBtn::refresh);
    refresh();
}

void VqBtn::setKind(VqBtnKind kind) {
    kind_ = kind;
    refresh();
}

void VqBtn::setSmall(bool small) {
    small_ = small;
    refresh();
}

void VqBtn::setAssetIcon(const QString& name) {
    assetIcon_ = name;
    refresh();
}

bool VqBtn::hasIcon() const {
    return !assetIcon_.isEmpty() || !icon().isNull();
}

VqBtn::Metrics VqBtn::metrics() const {
    return small_ ? Metrics{26, 12, 11.5, 14, 5} : Metrics{32, 15, 12.5, 16, 7};
}

QFont VqBtn::labelFont() const {
    return vqFont(kVqTitleFamily, metrics().textSize, kind_ == VqBtnKind::secondary ? 600 : 700);
}

QColor VqBtn::backgroundColor() const {
    if (!filled()) return QColor(Qt::transparent);
    if (!isEnabled()) return VqColors::line2();
    return kind_ == VqBtnKind::ai ? QColor::fromRgba(kAiFill) : VqColors::accent();
}

QColor VqBtn::foregroundColor() const {
    if (!isEnabled()) return VqColors::textMuted();
    switch (kind_) {
        case VqBtnKind::primary:
            return QColor(Qt::white);
        case VqBtnKind::ai:
            return QColor::fromRgba(kAiInk);
        case VqBtnKind::secondary:
            return VqColors::textSecondary();
        case VqBtnKind::danger:
            return VqColors::danger();
    }
    return VqColors::textPrimary();
}

void VqBtn::refresh() {
    setFixedHeight(static_cast<int>(metrics().height));
    setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    const bool shadowed = filled() && isEnabled();
    if (shadowed) {
        const QColor bg = backgroundColor();
        shadow_->setShadows({{withAlpha(bg, 0.35), {0, 1}, 2}, {withAlpha(bg, 0.2), {0, 6}, 14}});
    } else {
        shadow_->setShadows({});
    }
    updateGeometry();
    update();
}

QSize VqBtn::sizeHint() const {
    const Metrics m = metrics();
    const qreal label = QFontMetricsF(labelFont()).horizontalAdvance(text());
    const qreal icon = hasIcon() ? m.iconSize + m.gap : 0;
    return QSize(ceilInt(2 * m.padding + icon + label), static_cast<int>(m.height));
}

QSize VqBtn::minimumSizeHint() const {
    return sizeHint();
}

void VqBtn::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) refresh();
    QAbstractButton::changeEvent(event);
}

void VqBtn::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void VqBtn::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// Like the framework's buttons, focus shows only when it came from the keyboard.
void VqBtn::focusInEvent(QFocusEvent* event) {
    keyboardFocus_ = event->reason() == Qt::TabFocusReason ||
                     event->reason() == Qt::BacktabFocusReason ||
                     event->reason() == Qt::ShortcutFocusReason;
    update();
    QAbstractButton::focusInEvent(event);
}

void VqBtn::focusOutEvent(QFocusEvent* event) {
    keyboardFocus_ = false;
    update();
    QAbstractButton::focusOutEvent(event);
}

void VqBtn::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Metrics m = metrics();
    const QRectF box(0, 0, width(), height());
    const qreal radius = box.height() / 2;
    const QColor fg = foregroundColor();

    if (filled()) {
        p.setPen(Qt::NoPen);
        p.setBrush(backgroundColor());
        p.drawRoundedRect(box, radius, radius);
    } else if (kind_ == VqBtnKind::secondary) {
        p.setPen(QPen(VqColors::line2(), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    }
    if (isEnabled()) {
        const qreal overlay = isDown() ? 0.10 : keyboardFocus_ ? 0.10 : hovered_ ? 0.08 : 0;
        if (overlay > 0) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(fg, overlay));
            p.drawRoundedRect(box, radius, radius);
        }
    }

    const QFont font = labelFont();
    const QFontMetricsF fm(font);
    const qreal textWidth = fm.horizontalAdvance(text());
    const qreal iconWidth = hasIcon() ? m.iconSize + m.gap : 0;
    qreal x = std::max(m.padding, (box.width() - textWidth - iconWidth) / 2);
    if (hasIcon()) {
        const QRectF iconBox(x, (box.height() - m.iconSize) / 2, m.iconSize, m.iconSize);
        if (!assetIcon_.isEmpty()) {
            p.drawPixmap(
                iconBox.topLeft(),
                VqIcon::pixmap(assetIcon_, m.iconSize, VqColors::textMuted(), devicePixelRatioF()));
        } else {
            drawTintedIcon(p, icon(), iconBox, fg, devicePixelRatioF());
        }
        x += iconWidth;
    }
    p.setFont(font);
    p.setPen(fg);
    const QRectF textBox(x, 0, box.width() - x - m.padding / 2, box.height());
    p.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               fm.elidedText(text(), Qt::ElideRight, textBox.width()));
}

// ---- VqSummaryTile --------------------------------------------------------------

// The value and its unit on one baseline; when they do not fit, each gets at most half
// of the width and is cut with an ellipsis.
class VqSummaryTile::ValueLine : public QWidget {
  public:
    explicit ValueLine(QWidget* parent) : QWidget(parent) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }

    QString value, unit;
    QColor valueColor;
    qreal valueSize = 20;
    bool monospace = false;

    QFont valueFont() const {
        QFont f = vqFont(monospace ? kVqMonoFamily : kVqTitleFamily, valueSize, 800);
        f.setLetterSpacing(QFont::AbsoluteSpacing, -0.4);
        return f;
    }
    QFont unitFont() const { return vqFont(kVqBodyFamily, 11, 600); }

    QSize sizeHint() const override {
        const QFontMetricsF v(valueFont()), u(unitFont());
        const qreal ascent = std::max(v.ascent(), unit.isEmpty() ? 0 : u.ascent());
        const qreal descent = std::max(v.descent(), unit.isEmpty() ? 0 : u.descent());
        qreal width = v.horizontalAdvance(value);
        if (!unit.isEmpty()) width += 4 + u.horizontalAdvance(unit);
        return QSize(ceilInt(width), ceilInt(ascent + descent));
    }
    QSize minimumSizeHint() const override { return QSize(0, sizeHint().height()); }

    void refresh() {
        updateGeometry();
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QFont vf = valueFont(), uf = unitFont();
        const QFontMetricsF v(vf), u(uf);
        const qreal baseline = std::max(v.ascent(), unit.isEmpty() ? 0 : u.ascent());
        qreal valueWidth = v.horizontalAdvance(value);
        qreal unitWidth = unit.isEmpty() ? 0 : u.horizontalAdvance(unit);
        const qreal gap = unit.isEmpty() ? 0 : 4;
        if (valueWidth + gap + unitWidth > width()) {
            const qreal share = unit.isEmpty() ? width() : (width() - gap) / 2;
            valueWidth = std::min(valueWidth, share);
            unitWidth = std::min(unitWidth, share);
        }
        p.setFont(vf);
        p.setPen(valueColor.isValid() ? valueColor : VqColors::textPrimary());
        p.drawText(QPointF(0, baseline), v.elidedText(value, Qt::ElideRight, valueWidth + 0.5));
        if (!unit.isEmpty()) {
            p.setFont(uf);
            p.setPen(VqColors::textMuted());
            p.drawText(QPointF(valueWidth + gap, baseline),
                       u.elidedText(unit, Qt::ElideRight, unitWidth + 0.5));
        }
    }
};

namespace {

// The tile's progress bar: track and value in a rounded 5-high strip.
class TileBar : public QWidget {
  public:
    TileBar(std::function<qreal()> progress, std::function<QColor()> color, QWidget* parent)
        : QWidget(parent), progress_(std::move(progress)), color_(std::move(color)) {
        setFixedHeight(5);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF track(0, 0, width(), height());
        QPainterPath shape;
        shape.addRoundedRect(track, 3, 3);
        p.fillPath(shape, VqColors::cardBorder());
        const qreal value = std::clamp(progress_(), 0.0, 1.0);
        if (value > 0) {
            QPainterPath bar;
            bar.addRect(QRectF(0, 0, track.width() * value, track.height()));
            p.fillPath(shape.intersected(bar), color_());
        }
    }

  private:
    std::function<qreal()> progress_;
    std::function<QColor()> color_;
};

}  // namespace

VqSummaryTile::VqSummaryTile(const QString& label, const QString& value, const QString& unit,
                             const QString& assetIcon, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(13, 11, 13, 12);
    column->setSpacing(0);

    header_ = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(0);
    if (!assetIcon.isEmpty()) {
        headerRow->addWidget(new VqIcon(assetIcon, 14), 0, Qt::AlignVCenter);
        headerRow->addSpacing(5);
    }
    auto* labelWidget = new VqLabel(label, &VqColors::textMuted, vqFont(kVqBodyFamily, 10.5));
    labelWidget->setElide(true);
    labelWidget->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    headerRow->addWidget(labelWidget, 1, Qt::AlignVCenter);
    column->addWidget(header_);
    column->addSpacing(5);

    valueLine_ = new ValueLine(this);
    valueLine_->value = value;
    valueLine_->unit = unit;
    column->addWidget(valueLine_);
    column->addSpacing(8);
    bar_ =
        new TileBar([this] { return progress_; },
                    [this] { return barColor_.isValid() ? barColor_ : VqColors::accent(); }, this);
    column->addWidget(bar_);
    column->addStretch(1);
    setAttribute(Qt::WA_TranslucentBackground);
}

void VqSummaryTile::setValue(const QString& value) {
    valueLine_->value = value;
    valueLine_->refresh();
}

void VqSummaryTile::setUnit(const QString& unit) {
    valueLine_->unit = unit;
    valueLine_->refresh();
}

QString VqSummaryTile::value() const {
    return valueLine_->value;
}

QString VqSummaryTile::unit() const {
    return valueLine_->unit;
}

void VqSummaryTile::setValueColor(const QColor& color) {
    valueLine_->valueColor = color;
    valueLine_->refresh();
}

void VqSummaryTile::setValueSize(qreal pixelSize) {
    valueLine_->valueSize = pixelSize;
    valueLine_->refresh();
}

void VqSummaryTile::setMonospaceValue(bool monospace) {
    valueLine_->monospace = monospace;
    valueLine_->refresh();
}

void VqSummaryTile::setProgress(qreal progress) {
    progress_ = progress;
    update();
}

void VqSummaryTile::setBarColor(const QColor& color) {
    barColor_ = color;
    update();
}

void VqSummaryTile::setTrailing(QWidget* trailing) {
    auto* row = static_cast<QHBoxLayout*>(header_->layout());
    if (trailing_) {
        row->removeWidget(trailing_);
        trailing_->deleteLater();
    }
    trailing_ = trailing;
    if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);
}

QRectF VqSummaryTile::barRect() const {
    return QRectF(bar_->geometry());
}

void VqSummaryTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.setBrush(VqColors::panel());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 13.5, 13.5);
}

// ---- VqSummaryRow ---------------------------------------------------------------

VqSummaryRow::VqSummaryRow(const QList<VqSummaryTile*>& tiles, bool oneLine, QWidget* parent)
    : QWidget(parent) {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(10);
    const int columns = oneLine ? std::max<int>(1, tiles.size()) : 2;
    for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
    for (int i = 0; i < tiles.size(); ++i) {
        // Equal shares whatever the tiles' contents.
        tiles[i]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        grid->addWidget(tiles[i], oneLine ? 0 : i / 2, oneLine ? i : i % 2);
    }
}

// ---- VqSectionLabel -------------------------------------------------------------

VqSectionLabel::VqSectionLabel(const QString& title, const QString& secondary, QWidget* trailing,
                               QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 8);
    row->setSpacing(0);
    row->addWidget(new VqLabel(title, &VqColors::textSecondary, vqFont(kVqBodyFamily, 12.5, 800)),
                   0, Qt::AlignVCenter);
    if (!secondary.isEmpty()) {
        row->addSpacing(7);
        row->addWidget(
            new VqLabel(secondary, &VqColors::textMuted, vqFont(kVqBodyFamily, 12.5, 600)), 0,
            Qt::AlignVCenter);
    }
    row->addStretch(1);
    if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);
}

// ---- VqCard ---------------------------------------------------------------------

VqCard::VqCard(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
    child_->setParent(this);
    setAttribute(Qt::WA_TranslucentBackground);
}

int VqCard::cardWidthFor(int available) const {
    const int most = std::min(kMaxWidth, available);
    if (child_->sizePolicy().horizontalPolicy() & QSizePolicy::ExpandFlag) return most;
    return std::min(most, child_->sizeHint().width() + 2 * kPadding);
}

int VqCard::childHeightFor(int cardWidth) const {
    const int inner = std::max(0, cardWidth - 2 * kPadding);
    const int wanted =
        child_->hasHeightForWidth() ? child_->heightForWidth(inner) : child_->sizeHint().height();
    return std::clamp(wanted, child_->minimumHeight(), child_->maximumHeight());
}

QSize VqCard::sizeHint() const {
    const int w = cardWidthFor(kMaxWidth);
    return QSize(w, childHeightFor(w) + 2 * kPadding);
}

QSize VqCard::minimumSizeHint() const {
    const QSize child = child_->minimumSizeHint();
    return QSize(child.width() + 2 * kPadding, child.height() + 2 * kPadding);
}

int VqCard::heightForWidth(int width) const {
    return childHeightFor(cardWidthFor(width)) + 2 * kPadding;
}

QRect VqCard::cardRect() const {
    const int w = cardWidthFor(width());
    const int h = std::min(height(), childHeightFor(w) + 2 * kPadding);
    return QRect((width() - w) / 2, (height() - h) / 2, w, h);
}

void VqCard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    child_->setGeometry(cardRect().adjusted(kPadding, kPadding, -kPadding, -kPadding));
}

bool VqCard::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        child_->setGeometry(cardRect().adjusted(kPadding, kPadding, -kPadding, -kPadding));
    }
    return QWidget::event(event);
}

void VqCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.setBrush(VqColors::panel());
    p.drawRoundedRect(QRectF(cardRect()).adjusted(0.5, 0.5, -0.5, -0.5), 11.5, 11.5);
}

bool vqButtonHeld(const QWidget* within) {
    if (!within) return false;
    const auto buttons = within->findChildren<QAbstractButton*>();
    return std::any_of(buttons.begin(), buttons.end(),
                       [](const QAbstractButton* b) { return b->isDown(); });
}

}  // namespace vq
