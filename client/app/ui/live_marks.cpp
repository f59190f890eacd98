#include "ui/live_marks.h"

#include <QConicalGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVariantAnimation>

#include <cmath>
#include <numbers>

#include "ui/live_marks_math.h"
#include "ui/vq_icon.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

namespace vq {

using namespace marks;

namespace {

QColor alphaOf(QColor c, double a) {
    c.setAlphaF(std::clamp(a, 0.0, 1.0) * c.alphaF());
    return c;
}

double degrees(double radians) {
    return radians * 180.0 / std::numbers::pi;
}

// A controller running 0 → 1 over `ms`, repeating unless `once`.
QVariantAnimation* controller(QObject* owner, int ms, bool once = false) {
    auto* a = new QVariantAnimation(owner);
    a->setStartValue(0.0);
    a->setEndValue(1.0);
    a->setDuration(ms);
    a->setLoopCount(once ? 1 : -1);
    return a;
}

double valueOf(const QVariantAnimation* a) {
    return a ? a->currentValue().toDouble() : 0.0;
}

// An arc about `c` of radius r from `start` sweeping `sweep` (radians, clockwise).
QPainterPath arcPath(QPointF c, double r, double start, double sweep) {
    QPainterPath path;
    const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
    path.arcMoveTo(box, -degrees(start));
    path.arcTo(box, -degrees(start), -degrees(sweep));
    return path;
}

}  // namespace

// ---- painters

void paintLiveDot(QPainter& p, QPointF center, const QColor& color, std::optional<double> phase) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(center, 4.5, 4.5);
    if (phase) {
        p.setBrush(Qt::NoBrush);
        const struct { double radius, offset; } arcs[] = {{8.5, 0.0}, {12.5, 0.25}};
        for (const auto& a : arcs) {
            const double q = liveDotQ(*phase, a.offset);
            p.setPen(QPen(alphaOf(color, liveDotArcAlpha(q)), 1.6, Qt::SolidLine, Qt::RoundCap));
            // An arch over the top: from −170° sweeping 160°.
            p.drawPath(arcPath(center, a.radius, -170.0 * std::numbers::pi / 180,
                               160.0 * std::numbers::pi / 180));
        }
    }
    p.restore();
}

void paintRoomBubble(QPainter& p, QPointF topLeft, const BubbleState& s) {
    const BubbleMetrics m = bubbleMetrics(s.sub);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(topLeft);
    p.fillPath(bubblePath(QRectF(0, 0, m.side, m.side), m.radius, m.tail), s.color);
    // The content sits 1 lower than the box's centre.
    const QPointF mid(m.side / 2, m.side / 2 + 0.5);
    if (s.project) {
        const QPixmap glyph = VqIcon::pixmap(QStringLiteral("project_room"), m.icon, Qt::white,
                                             p.device() ? p.device()->devicePixelRatioF() : 1.0);
        p.drawPixmap(QPointF(mid.x() - m.icon / 2, mid.y() - m.icon / 2), glyph);
    } else {
        const double d = m.dot, margin = 0.28 * d;
        const double cell = d + 2 * margin;
        const double x0 = mid.x() - 1.5 * cell;
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 3; ++i) {
            const double k = s.busy ? bubbleDotK(s.wave, i) : 1.0;
            const double scale = s.busy ? 1 + 0.6 * k : 1.0;
            const QPointF c(x0 + cell * i + cell / 2, mid.y());
            p.setBrush(QColor(255, 255, 255, qRound(255 * (0.62 + 0.38 * k) * m.dotAlpha)));
            p.drawEllipse(c, d / 2 * scale, d / 2 * scale);
        }
    }
    if (s.busy || s.done) {
        const QPainterPath outline = orbitOutline(m.side, m.side, m);
        const QColor orange = QColor::fromRgba(kLiveOrange);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(alphaOf(orange, 0.18), m.stroke));
        p.drawPath(outline);
        if (!s.busy) {
            p.setPen(QPen(alphaOf(orange, 0.7), m.stroke));
            p.drawPath(outline);
        } else {
            const double length = outline.length();
            for (const CometPiece& piece : cometPieces(s.spin, length)) {
                // The span of the outline between two lengths, as its own path.
                QPainterPath span;
                const int steps = std::max(2, static_cast<int>((piece.to - piece.from) / 0.75));
                for (int k = 0; k <= steps; ++k) {
                    const double at = piece.from + (piece.to - piece.from) * k / steps;
                    const QPointF pt = outline.pointAtPercent(outline.percentAtLength(at));
                    if (k == 0)
                        span.moveTo(pt);
                    else
                        span.lineTo(pt);
                }
                p.setPen(QPen(alphaOf(orange, piece.alpha), m.stroke, Qt::SolidLine, Qt::RoundCap,
                              Qt::RoundJoin));
                p.drawPath(span);
            }
        }
    }
    p.restore();
}

void paintBusySpinner(QPainter& p, QPointF topLeft, double t) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QColor orange = QColor::fromRgba(kLiveOrange);
    const QPointF c = topLeft + QPointF(6.5, 6.5);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(alphaOf(orange, 0.22), 2));
    p.drawEllipse(c, 5.5, 5.5);
    p.setPen(QPen(orange, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(arcPath(c, 5.5, t * 2 * std::numbers::pi, std::numbers::pi / 2));
    p.restore();
}

// ---- LiveDot

class LiveDot::Area : public QWidget {
  public:
    Area(LiveDot* dot, QWidget* parent) : QWidget(parent), dot_(dot) {
        setFixedSize(30, 30);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        paintLiveDot(p, QPointF(14.5, 14.5), dot_->color(), dot_->phase());
    }

  private:
    LiveDot* dot_;
};

LiveDot::LiveDot(QWidget* parent) : QWidget(parent) {
    setFixedSize(9, 9);
    setAttribute(Qt::WA_TranslucentBackground);
    placeArea();
}

void LiveDot::setOn(bool on) {
    if (on == on_) return;
    on_ = on;
    sync();
    if (area_) area_->update();
}

void LiveDot::sync() {
    if (on_ && !anim_) {
        anim_ = controller(this, kLiveDotMs);
        connect(anim_, &QVariantAnimation::valueChanged, this, [this] {
            if (area_) area_->update();
        });
        if (isVisible()) anim_->start();
    } else if (!on_ && anim_) {
        delete anim_;
        anim_ = nullptr;
    }
}

// The area lives in the parent so the arcs may reach over the neighbours.
void LiveDot::placeArea() {
    QWidget* host = parentWidget();
    if (!host) {
        delete area_;
        area_ = nullptr;
        return;
    }
    if (!area_ || area_->parentWidget() != host) {
        delete area_;
        area_ = new Area(this, host);
    }
    // The box's centre (4.5, 4.5) is the area's (14.5, 14.5).
    area_->move(x() - 10, y() - 10);
    area_->setVisible(isVisible());
    area_->raise();
}

QWidget* LiveDot::paintArea() const {
    return area_;
}

bool LiveDot::isAnimating() const {
    return anim_ && anim_->state() == QAbstractAnimation::Running;
}

void LiveDot::setPhase(double phase) {
    if (!anim_) return;
    anim_->stop();
    anim_->setCurrentTime(static_cast<int>(phase * kLiveDotMs));
    if (area_) area_->update();
}

std::optional<double> LiveDot::phase() const {
    if (!anim_) return std::nullopt;
    return valueOf(anim_);
}

QColor LiveDot::color() const {
    return on_ ? QColor::fromRgba(kLiveOrange) : VqColors::textMuted();
}

void LiveDot::showEvent(QShowEvent*) {
    placeArea();
    if (anim_ && anim_->state() != QAbstractAnimation::Running) anim_->start();
}

void LiveDot::hideEvent(QHideEvent*) {
    if (area_) area_->hide();
    if (isAnimating()) anim_->pause();
}

void LiveDot::moveEvent(QMoveEvent*) {
    placeArea();
}

bool LiveDot::event(QEvent* e) {
    if (e->type() == QEvent::ParentChange) placeArea();
    return QWidget::event(e);
}

// ---- RoomBubbleTile

RoomBubbleTile::RoomBubbleTile(const QColor& color, bool sub, bool project, QWidget* parent)
    : QWidget(parent),
      spin_(controller(this, kBubbleSpinMs)),
      wave_(controller(this, kBubbleWaveMs)) {
    state_.color = color;
    state_.sub = sub;
    state_.project = project;
    const BubbleMetrics m = bubbleMetrics(sub);
    // Room for the orbit around the box.
    const int margin = static_cast<int>(std::ceil(m.gap + m.stroke));
    setFixedSize(static_cast<int>(m.side) + 2 * margin, static_cast<int>(m.side) + 2 * margin + 1);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        state_.spin = v.toDouble();
        update();
    });
    connect(wave_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        state_.wave = v.toDouble();
        update();
    });
}

void RoomBubbleTile::setColor(const QColor& color) {
    if (color == state_.color) return;
    state_.color = color;
    update();
}

void RoomBubbleTile::setBusy(bool busy) {
    if (busy == state_.busy) return;
    state_.busy = busy;
    sync();
    update();
}

void RoomBubbleTile::setDone(bool done) {
    if (done == state_.done) return;
    state_.done = done;
    update();
}

void RoomBubbleTile::sync() {
    if (state_.busy && isVisible()) {
        for (QVariantAnimation* a : {spin_, wave_}) {
            if (a->state() == QAbstractAnimation::Paused)
                a->resume();
            else if (a->state() == QAbstractAnimation::Stopped)
                a->start();
        }
    } else if (!state_.busy) {
        spin_->stop();
        wave_->stop();
        state_.spin = state_.wave = 0;
    }
}

bool RoomBubbleTile::isAnimating() const {
    return spin_->state() == QAbstractAnimation::Running ||
           wave_->state() == QAbstractAnimation::Running;
}

void RoomBubbleTile::setPhase(double spin, double wave) {
    spin_->stop();
    wave_->stop();
    state_.spin = spin;
    state_.wave = wave;
    update();
}

void RoomBubbleTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const BubbleMetrics m = bubbleMetrics(state_.sub);
    const double margin = std::ceil(m.gap + m.stroke);
    paintRoomBubble(p, QPointF(margin, margin), state_);
}

void RoomBubbleTile::showEvent(QShowEvent*) {
    sync();
}

void RoomBubbleTile::hideEvent(QHideEvent*) {
    if (spin_->state() == QAbstractAnimation::Running) spin_->pause();
    if (wave_->state() == QAbstractAnimation::Running) wave_->pause();
}

// ---- ChatBusySpinner

ChatBusySpinner::ChatBusySpinner(QWidget* parent)
    : QWidget(parent), spin_(controller(this, kSpinnerMs)) {
    setFixedSize(13, 13);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(spin_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

bool ChatBusySpinner::isAnimating() const {
    return spin_->state() == QAbstractAnimation::Running;
}

void ChatBusySpinner::setPhase(double t) {
    spin_->stop();
    spin_->setCurrentTime(static_cast<int>(t * kSpinnerMs));
    update();
}

void ChatBusySpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintBusySpinner(p, QPointF(0, 0), valueOf(spin_));
}

void ChatBusySpinner::showEvent(QShowEvent*) {
    if (spin_->state() == QAbstractAnimation::Paused)
        spin_->resume();
    else if (spin_->state() == QAbstractAnimation::Stopped && spin_->currentTime() == 0)
        spin_->start();
}

void ChatBusySpinner::hideEvent(QHideEvent*) {
    if (spin_->state() == QAbstractAnimation::Running) spin_->pause();
}

// ---- DashedRing

DashedRing::DashedRing(int size, QWidget* parent) : QWidget(parent) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
}

void DashedRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double r = width() / 2.0;
    p.setPen(QPen(VqColors::line2(), 2));
    for (double a = 0; a < 6.2832; a += 0.26) p.drawPath(arcPath(QPointF(r, r), r, a, 0.16));
}

// ---- SweepRing

SweepRing::SweepRing(int size, double stroke, QWidget* parent)
    : QWidget(parent), stroke_(stroke), turn_(controller(this, kSweepMs)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(turn_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

bool SweepRing::isAnimating() const {
    return turn_->state() == QAbstractAnimation::Running;
}

void SweepRing::setPhase(double t) {
    turn_->stop();
    turn_->setCurrentTime(static_cast<int>(t * kSweepMs));
    update();
}

void SweepRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double side = width() - 2 * stroke_;
    const QPointF c(width() / 2.0, height() / 2.0);
    p.translate(c);
    p.rotate(360.0 * valueOf(turn_));
    // The sweep starts at the top and runs clockwise on screen; Qt's conical gradient runs
    // counter-clockwise, so the stops are laid out mirrored from 90°.
    QConicalGradient g(QPointF(0, 0), 90);
    const QColor orange = QColor::fromRgba(kLiveOrange);
    const struct {
        double at;
        QColor color;
    } stops[] = {{0, VqColors::accent()},
                 {1.0 / 3, orange},
                 {25.0 / 36, alphaOf(orange, 13.0 / 255)},
                 {1, alphaOf(orange, 0)}};
    for (const auto& s : stops) g.setColorAt(1.0 - s.at, s.color);
    p.setPen(QPen(QBrush(g), 2));
    p.setBrush(Qt::NoBrush);
    const double r = (side - 2) / 2;
    p.drawEllipse(QPointF(0, 0), r, r);
}

void SweepRing::showEvent(QShowEvent*) {
    if (turn_->state() == QAbstractAnimation::Paused)
        turn_->resume();
    else if (turn_->state() == QAbstractAnimation::Stopped && turn_->currentTime() == 0)
        turn_->start();
}

void SweepRing::hideEvent(QHideEvent*) {
    if (turn_->state() == QAbstractAnimation::Running) turn_->pause();
}

// ---- LiveMark

LiveMark::LiveMark(app::AppTime& time, double markHeight, int box, QWidget* parent)
    : QWidget(parent),
      time_(time),
      markHeight_(markHeight),
      c_(controller(this, kLiveMarkMs, true)) {
    setFixedSize(box, box);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(c_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(c_, &QVariantAnimation::finished, this, &LiveMark::onFinished);
}

LiveMark::~LiveMark() = default;

void LiveMark::play() {
    pause_.reset();
    c_->stop();
    c_->start();
}

void LiveMark::onFinished() {
    if (held_) return;
    pause_ = time_.after(kLiveMarkPauseMs, this, [this] {
        pause_.reset();
        if (isVisible()) play();
    });
}

bool LiveMark::isAnimating() const {
    return c_->state() == QAbstractAnimation::Running;
}

bool LiveMark::isPausing() const {
    return pause_ && pause_->isActive();
}

void LiveMark::setSeconds(double t) {
    held_ = true;
    pause_.reset();
    c_->stop();
    c_->setCurrentTime(static_cast<int>(std::clamp(t, 0.0, 5.0) * 1000));
    update();
}

double LiveMark::seconds() const {
    return 5.0 * valueOf(c_);
}

void LiveMark::showEvent(QShowEvent*) {
    if (held_) return;
    if (c_->state() == QAbstractAnimation::Paused)
        c_->resume();
    else if (c_->state() == QAbstractAnimation::Stopped && !pause_)
        play();
}

void LiveMark::hideEvent(QHideEvent*) {
    if (c_->state() == QAbstractAnimation::Running) c_->pause();
}

void LiveMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double t = seconds();
    const double s = liveMarkBreath(t);
    const double box = width();
    const QPointF c(box / 2, box / 2);

    // Halo.
    p.save();
    p.setOpacity(0.85 + 0.15 * s);
    p.translate(c);
    p.scale(1 + 0.06 * s, 1 + 0.06 * s);
    QRadialGradient halo(QPointF(0, 0), box / 2);
    const QColor violet = QColor::fromRgba(kHaloViolet);
    halo.setColorAt(0, alphaOf(violet, 0.2));
    halo.setColorAt(0.55, alphaOf(violet, 0.2));
    halo.setColorAt(1.0, alphaOf(violet, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(QPointF(0, 0), box / 2, box / 2);
    p.restore();

    // Emblem: the layers in a box of the mark's size, breathing about its centre.
    const double h = markHeight_, w = h * kEmblemShort / kEmblemLong;
    const QSizeF emblem(w, h);
    if (!layers_) layers_ = std::make_shared<const EmblemLayers>(emblemLayers(emblem));
    const EmblemLayers& layers = *layers_;
    const QColor ink = VqColors::accent();
    p.save();
    p.translate(c);
    p.scale(1 + 0.035 * s, 1 + 0.035 * s);
    p.translate(-w / 2, -h / 2);
    p.fillPath(layers.head, ink);
    for (int i = 0; i < 3; ++i) {
        p.save();
        p.setTransform(liveMarkLegTransform(t, i, emblem), true);
        p.fillPath(layers.legs[i], ink);
        p.restore();
    }
    for (int e = 0; e < 2; ++e) {
        p.save();
        p.setTransform(liveMarkEyeTransform(t, e, emblem), true);
        p.fillPath(layers.eyes[e], ink);
        p.restore();
    }
    p.restore();
}

}  // namespace vq
