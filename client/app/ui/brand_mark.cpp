#include "ui/brand_mark.h"

#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

#include "ui/brand_paths.h"
#include "ui/vq_theme.h"

namespace vq {
namespace {

constexpr qreal kLockupScale = 1.2285714285714286;
constexpr qreal kLockupGap = 0.200938;
constexpr QRgb kGlow = 0xFFFF9801;
constexpr qreal kSway = 0.0383972435;  // 2.2 degrees, in radians
constexpr qreal kBandDelay = 0.22 / 1.8;

// Bands in the order they glow (long, middle, short) with the points they swing about.
struct Band {
    int part;
    QPointF pivot;
};
constexpr Band kBands[] = {{5, {0.2449, 0.4627}}, {4, {0.4897, 0.4627}}, {3, {0.734, 0.4627}}};

int ceilSize(qreal v) {
    return static_cast<int>(std::ceil(v - 1e-6));
}

}  // namespace

void paintBrandMark(QPainter& painter, const QRectF& box, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    painter.fillPath(brandMarkPath(box.width(), box.height()), color);
    painter.restore();
}

void paintLiveBrandMark(QPainter& painter, const QRectF& box, const QColor& color, qreal t) {
    const qreal w = box.width(), h = box.height();
    const QVector<QPainterPath> parts = brandMarkParts(w, h);
    const QColor glow = QColor::fromRgba(kGlow);
    // The bands glow between the palette's accent and orange whatever the body's colour.
    const QColor accent = VqColors::accent();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    for (int i = 0; i < 3; ++i) painter.fillPath(parts[i], color);
    for (int k = 0; k < 3; ++k) {
        const qreal p = std::fmod(t + k * kBandDelay, 1.0);
        const QPointF pivot(kBands[k].pivot.x() * w, kBands[k].pivot.y() * h);
        painter.save();
        painter.translate(pivot);
        painter.rotate(qRadiansToDegrees(std::cos(2 * M_PI * p) * -kSway));
        painter.translate(-pivot);
        const QColor band =
            p < 0.5 ? lerpColor(accent, glow, p / 0.5) : lerpColor(glow, accent, (p - 0.5) / 0.5);
        painter.fillPath(parts[kBands[k].part], band);
        painter.restore();
    }
    painter.restore();
}

void paintWordmark(QPainter& painter, const QRectF& box, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    painter.fillPath(brandWordmarkPath(box.height()), color);
    painter.restore();
}

void VqBrandWidget::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

QColor VqBrandWidget::color() const {
    return color_.isValid() ? color_ : VqColors::accent();
}

VqBrandMark::VqBrandMark(qreal size, const QColor& color, QWidget* parent)
    : VqBrandWidget(parent), size_(size) {
    setColor(color);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

QSizeF VqBrandMark::markSize() const {
    return QSizeF(kBrandMarkAspect * size_, size_);
}

QSize VqBrandMark::sizeHint() const {
    const QSizeF s = markSize();
    return QSize(ceilSize(s.width()), ceilSize(s.height()));
}

void VqBrandMark::setLive(bool live) {
    live_ = live;
    if (live && !loop_) {
        loop_ = new QVariantAnimation(this);
        loop_->setStartValue(0.0);
        loop_->setEndValue(1.0);
        loop_->setDuration(kLoopMs);
        loop_->setLoopCount(-1);
        connect(loop_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            phase_ = v.toReal();
            update();
        });
    }
    if (loop_) {
        if (live && isVisible())
            loop_->start();
        else
            loop_->stop();
    }
    update();
}

void VqBrandMark::setPhase(qreal t) {
    if (loop_) loop_->stop();
    phase_ = t - std::floor(t);
    update();
}

void VqBrandMark::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (live_ && loop_ && loop_->state() != QAbstractAnimation::Running) loop_->start();
}

void VqBrandMark::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (loop_) loop_->stop();
}

void VqBrandMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF box(QPointF(0, 0), markSize());
    if (live_)
        paintLiveBrandMark(p, box, color(), phase_);
    else
        paintBrandMark(p, box, color());
}

VqWordmark::VqWordmark(qreal height, const QColor& color, QWidget* parent)
    : VqBrandWidget(parent), height_(height) {
    setColor(color);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(QStringLiteral("corvane"));
}

QSizeF VqWordmark::naturalSize() const {
    return QSizeF(kWordmarkAspect * height_, height_);
}

QSize VqWordmark::sizeHint() const {
    return QSize(ceilSize(naturalSize().width()), ceilSize(height_));
}

QSize VqWordmark::minimumSizeHint() const {
    return QSize(0, ceilSize(height_));
}

void VqWordmark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QSizeF natural = naturalSize();
    const qreal scale = std::min({1.0, width() / natural.width(), height() / natural.height()});
    const qreal h = natural.height() * scale;
    paintWordmark(p, QRectF(0, (height() - h) / 2, natural.width() * scale, h), color());
}

VqBrandLockup::VqBrandLockup(qreal height, const QColor& color, bool flexible, QWidget* parent)
    : VqBrandWidget(parent), s_(height * kLockupScale), flexible_(flexible) {
    setColor(color);
    setSizePolicy(flexible ? QSizePolicy::Preferred : QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(QStringLiteral("corvane"));
}

QSizeF VqBrandLockup::naturalSize() const {
    return QSizeF(s_ * (kBrandMarkAspect + kLockupGap + kWordmarkAspect), s_);
}

QSize VqBrandLockup::sizeHint() const {
    return QSize(ceilSize(naturalSize().width()), ceilSize(s_));
}

QSize VqBrandLockup::minimumSizeHint() const {
    if (!flexible_) return sizeHint();
    return QSize(ceilSize(s_ * (kBrandMarkAspect + kLockupGap)), ceilSize(s_));
}

void VqBrandLockup::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const qreal top = (height() - s_) / 2;
    const qreal markWidth = s_ * kBrandMarkAspect;
    paintBrandMark(p, QRectF(0, top, markWidth, s_), color());
    const qreal x = markWidth + s_ * kLockupGap;
    const qreal room = std::max(0.0, width() - x);
    const qreal scale = std::min(1.0, room / (s_ * kWordmarkAspect));
    const qreal h = s_ * scale;
    paintWordmark(p, QRectF(x, top + (s_ - h) / 2, s_ * kWordmarkAspect * scale, h), color());
}

VqBrandRow::VqBrandRow(QWidget* parent) : VqBrandLockup(30.06, QColor(), false, parent) {}

}  // namespace vq
