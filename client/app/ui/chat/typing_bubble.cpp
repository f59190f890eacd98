#include "ui/chat/typing_bubble.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "ui/chat/chat_rules.h"
#include "ui/chat/chat_widgets.h"
#include "util/app_time.h"

namespace vq::chat {

namespace {
constexpr qint64 kDotsMs = 1100;
constexpr qint64 kPhraseMs = 4000;
constexpr qint64 kFadeMs = 350;
constexpr qint64 kTypingFrameMs = 33;
constexpr double kPadX = 14, kPadY = 12;
constexpr double kDotsW = 6 * 3 + 4 * 2;

QStringList wordsOf(const QString& phrase) {
    return phrase.split(u' ');
}
}  // namespace

TypingBubble::TypingBubble(PaneEnvPtr env, QWidget* trailing, Random random, QWidget* parent)
    : QWidget(parent), env_(std::move(env)), trailing_(trailing), random_(std::move(random)) {
    setObjectName(QStringLiteral("typingBubble"));
    const int n = static_cast<int>(typingPhrases(currentLang()).size());
    index_ = n > 0 ? random_(n) : 0;
    start_ = env_->time->monotonicMs();
    if (trailing_) trailing_->setParent(this);
    setAccessibleName(phrase());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

TypingBubble::~TypingBubble() = default;

QString TypingBubble::phrase() const {
    const QStringList& list = typingPhrases(currentLang());
    return index_ < list.size() ? list[index_] + QStringLiteral("…") : QString();
}

void TypingBubble::nextPhrase() {
    const int n = static_cast<int>(typingPhrases(currentLang()).size());
    const int next = nextPhraseIndex(index_, n, n > 1 ? random_(n - 1) : 0);
    if (next != index_) {
        previous_ = index_;
        switchedAt_ = env_->time->monotonicMs();
    }
    index_ = next;
    setAccessibleName(phrase());
    updateGeometry();
    update();
}

void TypingBubble::setStill(double v) {
    still_ = v;
    previous_.reset();
    update();
}

int TypingBubble::phraseWidth(int index) const {
    const QStringList& list = typingPhrases(currentLang());
    if (index >= list.size()) return 0;
    const QStringList words = wordsOf(list[index] + QStringLiteral("…"));
    double w = 0;
    for (int i = 0; i < words.size(); ++i) {
        const QFontMetricsF fm(env_->body(wavySize(index, i)));
        w += fm.horizontalAdvance((i > 0 ? QStringLiteral(" ") : QString()) + words[i]);
    }
    return static_cast<int>(std::ceil(w));
}

int TypingBubble::naturalWidth() const {
    double w = kPadX + kDotsW + 10 + phraseWidth(index_) + kPadX;
    if (trailing_) w += 10 + 1 + 8 + trailing_->sizeHint().width();
    return static_cast<int>(std::ceil(w));
}

QSize TypingBubble::sizeHint() const {
    double h = QFontMetricsF(env_->body(15.5)).height();
    if (trailing_) h = std::max<double>(h, trailing_->sizeHint().height());
    return {naturalWidth(), static_cast<int>(std::ceil(h + 2 * kPadY))};
}

void TypingBubble::resizeEvent(QResizeEvent*) {
    if (!trailing_) return;
    const QSize s = trailing_->sizeHint();
    trailing_->setGeometry(static_cast<int>(width() - kPadX - s.width()),
                           (height() - s.height()) / 2, s.width(), s.height());
}

void TypingBubble::showEvent(QShowEvent*) {
    if (!frame_) frame_ = env_->time->every(kTypingFrameMs, this, [this] { update(); });
    if (!phraseTimer_) phraseTimer_ = env_->time->every(kPhraseMs, this, [this] { nextPhrase(); });
}

void TypingBubble::hideEvent(QHideEvent*) {
    frame_.reset();
    phraseTimer_.reset();
}

void TypingBubble::paintPhrase(QPainter& p, int index, double x, double centerY, double opacity) {
    const QStringList& list = typingPhrases(currentLang());
    if (index >= list.size()) return;
    p.setOpacity(opacity);
    p.setPen(VqColors::textMuted());
    const QStringList words = wordsOf(list[index] + QStringLiteral("…"));
    const double right = width() - kPadX - (trailing_ ? trailing_->width() + 19 : 0);
    for (int i = 0; i < words.size() && x < right; ++i) {
        const QFont f = env_->body(wavySize(index, i));
        const QFontMetricsF fm(f);
        const QString w = (i > 0 ? QStringLiteral(" ") : QString()) + words[i];
        p.setFont(f);
        p.drawText(QPointF(x, centerY + (fm.ascent() - fm.descent()) / 2), w);
        x += fm.horizontalAdvance(w);
    }
    p.setOpacity(1);
}

void TypingBubble::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.setBrush(VqColors::panel());
    p.drawRoundedRect(r, 14, 14);

    const qint64 now = env_->time->monotonicMs();
    const double v = still_ ? *still_ : double((now - start_) % kDotsMs) / kDotsMs;
    const double cy = height() / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(VqColors::accent());
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QRectF(kPadX + i * 10, cy - 3 + dotOffset(i, v), 6, 6));

    const double x = kPadX + kDotsW + 10;
    double fade = 1;
    if (!still_ && previous_ && switchedAt_ >= 0)
        fade = std::min(1.0, double(now - switchedAt_) / kFadeMs);
    if (fade < 1 && previous_) paintPhrase(p, *previous_, x, cy, 1 - fade);
    paintPhrase(p, index_, x, cy, fade);
    if (trailing_) {
        const double dx = trailing_->x() - 8 - 1;
        p.fillRect(QRectF(dx, cy - 8, 1, 16), VqColors::cardBorder());
    }
}

}  // namespace vq::chat
