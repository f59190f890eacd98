#include "ui/chat/live_ai.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QPainter>

#include <cmath>

#include "i18n/chat_texts.h"
#include "ui/chat/chat_widgets.h"
#include "ui/chat/pane_env.h"
#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

namespace vq::chat {

namespace {
constexpr qint64 kPulseMs = 1100;
constexpr qint64 kPulseFrameMs = 33;
}  // namespace

// ---- AiLivePulse

AiLivePulse::AiLivePulse(app::AppTime& time, const QColor& color, double size, QWidget* parent)
    : QWidget(parent), time_(time), color_(color), size_(size), start_(time.monotonicMs()) {
    setFixedSize(static_cast<int>(std::ceil(size)), static_cast<int>(std::ceil(size)));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

AiLivePulse::~AiLivePulse() = default;

double AiLivePulse::opacityAt(qint64 elapsedMs) {
    const qint64 cycle = elapsedMs % (2 * kPulseMs);
    const double t =
        cycle < kPulseMs ? double(cycle) / kPulseMs : double(2 * kPulseMs - cycle) / kPulseMs;
    return 0.25 + 0.75 * t;
}

double AiLivePulse::opacity() const {
    return still_ ? *still_ : opacityAt(time_.monotonicMs() - start_);
}

QSize AiLivePulse::sizeHint() const {
    return size();
}

void AiLivePulse::showEvent(QShowEvent*) {
    if (!timer_) timer_ = time_.every(kPulseFrameMs, this, [this] { update(); });
}

void AiLivePulse::hideEvent(QHideEvent*) {
    timer_.reset();
}

void AiLivePulse::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(color_, opacity()));
    p.drawEllipse(QRectF(0, 0, size_, size_));
}

// ---- AiStopX

AiStopX::AiStopX(QWidget* parent) : QAbstractButton(parent) {
    const QString name = vq::tr(chat_texts::kStopAi);
    setToolTip(name);
    setAccessibleName(name);
    setObjectName(QStringLiteral("aiStopX"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(14, 14);
}

void AiStopX::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = highlighted();
    if (on) {
        p.setPen(Qt::NoPen);
        p.setBrush(kAiOrange);
        p.drawEllipse(QRectF(0, 0, 14, 14));
    }
    const QColor glyph = on ? QColor(Qt::white) : withAlpha(kAiOrange, 0.55);
    p.drawPixmap(QPointF(2, 2),
                 VqIcon::pixmap(QStringLiteral("close"), 10, glyph, devicePixelRatioF()));
}

void AiStopX::enterEvent(QEnterEvent* e) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(e);
}

void AiStopX::leaveEvent(QEvent* e) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(e);
}

void AiStopX::focusInEvent(QFocusEvent* e) {
    // The highlight follows keyboard focus, not a focus a click left behind.
    focused_ = e->reason() == Qt::TabFocusReason || e->reason() == Qt::BacktabFocusReason ||
               e->reason() == Qt::ShortcutFocusReason;
    update();
    QAbstractButton::focusInEvent(e);
}

void AiStopX::focusOutEvent(QFocusEvent* e) {
    focused_ = false;
    update();
    QAbstractButton::focusOutEvent(e);
}

// ---- LiveChip

LiveChip::LiveChip(app::AppTime& time, double textScale, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("liveChip"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 2, 8, 2);
    row->setSpacing(6);
    pulse_ = new AiLivePulse(time, kAiOrange, 7, this);
    auto* text = new VqLabel(vq::tr(chat_texts::kAiResponding), &VqColors::noticeInk,
                             vqFont(kVqBodyFamily, 11.5 * textScale, 700), this);
    text->setObjectName(QStringLiteral("liveChipText"));
    stop_ = new AiStopX(this);
    connect(stop_, &QAbstractButton::clicked, this, &LiveChip::stopClicked);
    row->addWidget(pulse_, 0, Qt::AlignVCenter);
    row->addWidget(text, 0, Qt::AlignVCenter);
    row->addWidget(stop_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void LiveChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(withAlpha(kAiOrange, 0.45), 1));
    p.setBrush(withAlpha(kAiOrange, 0.1));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

}  // namespace vq::chat
