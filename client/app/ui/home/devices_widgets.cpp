#include "ui/home/devices_widgets.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "ui/live_marks_math.h"
#include "ui/vq_theme.h"

namespace vq::home {

namespace {

QVariantAnimation* looping(QObject* owner, int ms) {
    auto* a = new QVariantAnimation(owner);
    a->setStartValue(0.0);
    a->setEndValue(1.0);
    a->setDuration(ms);
    a->setLoopCount(-1);
    return a;
}

double phaseOf(const QVariantAnimation* a) {
    return a->currentValue().toDouble();
}

QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

}  // namespace

// ---- dot and chip

StateDot::StateDot(const QColor& color, int size, QWidget* parent)
    : QWidget(parent), color_(color) {
    setFixedSize(size, size);
}

void StateDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(QRectF(rect()));
}

SmallChip::SmallChip(const QString& text, const QColor& color, QWidget* parent)
    : QWidget(parent), text_(text), color_(color) {
    setAccessibleName(text);
    setFixedSize(sizeHint());
}

QSize SmallChip::sizeHint() const {
    const QFontMetricsF m(vqFont(kVqTitleFamily, 10.5, 700));
    return QSize(qCeil(m.horizontalAdvance(text_) + 16), 20);
}

void SmallChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = color_;
    fill.setAlphaF(0.12f);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    p.setPen(color_);
    p.setFont(vqFont(kVqTitleFamily, 10.5, 700));
    p.drawText(rect(), Qt::AlignCenter, text_);
}

// ---- switch

OnOffSwitch::OnOffSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

QSize OnOffSwitch::sizeHint() const {
    return QSize(40, 22);
}

void OnOffSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(isChecked() ? Qt::NoPen : QPen(VqColors::line2(), 1));
    p.setBrush(isChecked() ? VqColors::accent() : VqColors::panelAlt());
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double d = height() - 6;
    const double x = isChecked() ? width() - 3 - d : 3;
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? QColor(Qt::white) : VqColors::textMuted());
    p.drawEllipse(QRectF(x, 3, d, d));
}

// ---- busy circle

BusyCircle::BusyCircle(int size, QWidget* parent) : QWidget(parent), turn_(looping(this, 900)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(turn_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

bool BusyCircle::isAnimating() const {
    return turn_->state() == QAbstractAnimation::Running;
}

void BusyCircle::showEvent(QShowEvent*) {
    turn_->start();
}

void BusyCircle::hideEvent(QHideEvent*) {
    turn_->stop();
}

void BusyCircle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double stroke = std::max(2.0, width() / 9.0);
    const QRectF box = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    QColor track = VqColors::accent();
    track.setAlphaF(0.18f);
    p.setPen(QPen(track, stroke));
    p.drawEllipse(box);
    QPen arc(VqColors::accent(), stroke);
    arc.setCapStyle(Qt::RoundCap);
    p.setPen(arc);
    const int start = int(90 * 16 - phaseOf(turn_) * 360 * 16);
    p.drawArc(box, start, -100 * 16);
}

// ---- VPN choice

VpnChoice::VpnChoice(const QString& label, bool selected, bool busy, QWidget* parent)
    : QAbstractButton(parent), selected_(selected), busy_(busy) {
    setText(label);
    setAccessibleName(label);
    setCheckable(false);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (busy_) {
        circle_ = new BusyCircle(18, this);
        circle_->move(10, (sizeHint().height() - 18) / 2);
    }
}

QSize VpnChoice::sizeHint() const {
    const QFontMetricsF m(vqFont(kVqBodyFamily, 13));
    return QSize(qCeil(10 + 18 + 10 + m.horizontalAdvance(text()) + 10), 38);
}

void VpnChoice::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}

void VpnChoice::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

void VpnChoice::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (hovered_ || selected_) {
        QColor fill = VqColors::accent();
        fill.setAlphaF(selected_ ? 0.10f : 0.06f);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    if (!busy_) {
        const QRectF radio(10 + 1, (height() - 18) / 2.0 + 1, 16, 16);
        p.setPen(QPen(selected_ ? VqColors::accent() : VqColors::textMuted(), 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(radio);
        if (selected_) {
            p.setPen(Qt::NoPen);
            p.setBrush(VqColors::accent());
            p.drawEllipse(radio.center(), 4.5, 4.5);
        }
    }
    p.setPen(VqColors::textPrimary());
    p.setFont(vqFont(kVqBodyFamily, 13, selected_ ? 600 : 400));
    p.drawText(QRectF(38, 0, width() - 48, height()), Qt::AlignVCenter | Qt::AlignLeft,
               fontMetrics().elidedText(text(), Qt::ElideRight, width() - 48));
}

// ---- connecting emblem

ConnMark::ConnMark(QWidget* parent)
    : QWidget(parent),
      legs_(looping(this, marks::kConnLegsMs)),
      eyes_(looping(this, marks::kConnEyesMs)) {
    const QRectF box = markBox();
    setFixedSize(qCeil(box.right() + box.left()), qCeil(box.bottom() + box.top()));
    setAttribute(Qt::WA_TranslucentBackground);
    connect(legs_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(eyes_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

QRectF ConnMark::markBox() {
    // The long band reaches a little below the box at the height of its swing, and the
    // cloud's lobes a little past its sides: a margin all round keeps them whole.
    constexpr double kSwingRoom = 4;
    return {kSwingRoom, kSwingRoom, marks::kEmblemLong, marks::kEmblemShort};
}

bool ConnMark::isAnimating() const {
    return legs_->state() == QAbstractAnimation::Running;
}

void ConnMark::setPhase(double legs, double eyes) {
    held_ = true;
    legs_->stop();
    eyes_->stop();
    legs_->setCurrentTime(int(legs * legs_->duration()));
    eyes_->setCurrentTime(int(eyes * eyes_->duration()));
    update();
}

void ConnMark::showEvent(QShowEvent*) {
    if (held_) return;
    legs_->start();
    eyes_->start();
}

void ConnMark::hideEvent(QHideEvent*) {
    legs_->stop();
    eyes_->stop();
}

void ConnMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QSizeF box = markBox().size();
    if (!layers_) layers_ = std::make_shared<const marks::EmblemLayers>(marks::emblemLayers(box));
    const marks::EmblemLayers& layers = *layers_;
    p.translate(markBox().topLeft());
    const QColor accent = VqColors::accent();
    const QColor orange = QColor::fromRgba(marks::kLiveOrange);
    const double legs = phaseOf(legs_), eyes = phaseOf(eyes_);

    p.fillPath(layers.head, accent);
    // Each band hangs from its pivot and swings about it, a third of a cycle after its
    // neighbour, glowing orange at the height of its swing.
    for (int i = 0; i < 3; ++i) {
        p.save();
        p.setTransform(marks::connLegTransform(legs, i, box), true);
        p.fillPath(layers.legs[i], mix(accent, orange, marks::connLegGlow(legs, i)));
        p.restore();
    }
    // The eyes look left, ahead and right from their points, and glow with the look.
    const QColor eyeColor = mix(accent, orange, marks::connEyeGlow(eyes));
    for (int e = 0; e < 2; ++e) {
        p.save();
        p.setTransform(marks::connEyeTransform(eyes, e, box), true);
        p.fillPath(layers.eyes[e], eyeColor);
        p.restore();
    }
}

}  // namespace vq::home
