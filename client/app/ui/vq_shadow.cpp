#include "ui/vq_shadow.h"

#include <QCache>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vq {
namespace {

qreal sigmaFor(qreal blurRadius) {
    return blurRadius > 0 ? blurRadius * 0.57735 + 0.5 : 0;
}

// One pass of a box blur of `radius` over a row or column of alpha values.
void boxBlurLine(const uchar* in, uchar* out, int n, int stride, int radius) {
    if (radius <= 0) {
        for (int i = 0; i < n; ++i) out[i * stride] = in[i * stride];
        return;
    }
    const int window = 2 * radius + 1;
    int sum = 0;
    auto at = [&](int i) -> int { return (i < 0 || i >= n) ? 0 : in[i * stride]; };
    for (int i = -radius; i <= radius; ++i) sum += at(i);
    for (int i = 0; i < n; ++i) {
        out[i * stride] = static_cast<uchar>((sum + window / 2) / window);
        sum += at(i + radius + 1) - at(i - radius);
    }
}

// Three box blurs approximate a gaussian of `sigma`.
void blurAlpha(QImage& alpha, qreal sigma) {
    if (sigma <= 0) return;
    const int passes = 3;
    const qreal ideal = std::sqrt(12 * sigma * sigma / passes + 1);
    int lower = static_cast<int>(std::floor(ideal));
    if (lower % 2 == 0) --lower;
    const int upper = lower + 2;
    const int lowerCount = static_cast<int>(std::lround(
        (12 * sigma * sigma - passes * lower * lower - 4 * passes * lower - 3 * passes) /
        (-4 * lower - 4)));
    const int w = alpha.width(), h = alpha.height();
    const qsizetype bpl = alpha.bytesPerLine();
    std::vector<uchar> tmp(static_cast<size_t>(bpl) * h);
    for (int pass = 0; pass < passes; ++pass) {
        const int radius = ((pass < lowerCount) ? lower : upper) / 2;
        uchar* bits = alpha.bits();
        for (int y = 0; y < h; ++y) boxBlurLine(bits + y * bpl, tmp.data() + y * bpl, w, 1, radius);
        for (int x = 0; x < w; ++x)
            boxBlurLine(tmp.data() + x, bits + x, h, static_cast<int>(bpl), radius);
    }
}

QImage shadowImage(QSizeF box, qreal radius, const VqShadow& shadow, qreal dpr, int margin) {
    static QCache<QString, QImage> cache(64);
    const QString key = QStringLiteral("%1x%2 r%3 %4 b%5 d%6")
                            .arg(box.width())
                            .arg(box.height())
                            .arg(radius)
                            .arg(shadow.color.rgba(), 8, 16)
                            .arg(shadow.blurRadius)
                            .arg(dpr);
    if (QImage* hit = cache.object(key)) return *hit;

    const QSize px((box.width() + 2 * margin) * dpr + 0.5, (box.height() + 2 * margin) * dpr + 0.5);
    QImage alpha(px, QImage::Format_Alpha8);
    alpha.fill(0);
    {
        QPainter p(&alpha);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRectF(QPointF(margin, margin), box), radius, radius);
    }
    blurAlpha(alpha, sigmaFor(shadow.blurRadius) * dpr);

    QImage tinted(px, QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    {
        QPainter p(&tinted);
        p.drawImage(0, 0, alpha);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(tinted.rect(), shadow.color);
    }
    tinted.setDevicePixelRatio(dpr);
    cache.insert(key, new QImage(tinted));
    return tinted;
}

int marginFor(const VqShadow& shadow) {
    return static_cast<int>(std::ceil(3 * sigmaFor(shadow.blurRadius))) + 1;
}

}  // namespace

void paintBoxShadows(QPainter& painter, const QRectF& box, qreal radius,
                     const QList<VqShadow>& shadows) {
    if (box.isEmpty()) return;
    const qreal r = std::min(radius, std::min(box.width(), box.height()) / 2);
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    for (const VqShadow& shadow : shadows) {
        if (shadow.color.alpha() == 0) continue;
        const int margin = marginFor(shadow);
        const QImage image = shadowImage(box.size(), r, shadow, dpr, margin);
        painter.drawImage(box.topLeft() + shadow.offset - QPointF(margin, margin), image);
    }
}

QList<VqShadow> vqElevationShadows(qreal elevation) {
    if (elevation <= 0) return {};
    return {{QColor(0, 0, 0, 51), {0, elevation / 2}, elevation},
            {QColor(0, 0, 0, 31), {0, elevation}, 2 * elevation}};
}

QMarginsF boxShadowExtent(const QList<VqShadow>& shadows) {
    QMarginsF extent;
    for (const VqShadow& s : shadows) {
        const qreal m = marginFor(s);
        extent.setLeft(std::max(extent.left(), m - s.offset.x()));
        extent.setRight(std::max(extent.right(), m + s.offset.x()));
        extent.setTop(std::max(extent.top(), m - s.offset.y()));
        extent.setBottom(std::max(extent.bottom(), m + s.offset.y()));
    }
    return extent;
}

VqShadowUnder::VqShadowUnder(QWidget* target, qreal radius)
    : QWidget(target->parentWidget()), target_(target), radius_(radius) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    target->installEventFilter(this);
    connect(target, &QObject::destroyed, this, &QObject::deleteLater);
}

void VqShadowUnder::setShadows(const QList<VqShadow>& shadows) {
    shadows_ = shadows;
    sync();
    update();
}

bool VqShadowUnder::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::ParentChange:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ZOrderChange:
            if (watched == target_ || watched_.contains(qobject_cast<QWidget*>(watched))) sync();
            break;
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

// Watches the widgets between the target and `host`: moving any of them moves the
// target within the host.
void VqShadowUnder::watch(QWidget* host) {
    QList<QPointer<QWidget>> path;
    for (QWidget* w = target_->parentWidget(); w && w != host; w = w->parentWidget())
        path.append(w);
    for (const QPointer<QWidget>& w : watched_)
        if (w && !path.contains(w)) w->removeEventFilter(this);
    for (const QPointer<QWidget>& w : path)
        if (!watched_.contains(w)) w->installEventFilter(this);
    watched_ = path;
}

void VqShadowUnder::sync() {
    QWidget* parent = target_ ? target_->parentWidget() : nullptr;
    if (!parent || shadows_.isEmpty() || !target_->isVisibleTo(parent)) {
        hide();
        return;
    }
    const QMarginsF extent = boxShadowExtent(shadows_);
    const QRect reach = target_->rect().marginsAdded(QMargins(
        qCeil(extent.left()), qCeil(extent.top()), qCeil(extent.right()), qCeil(extent.bottom())));
    QWidget* branch = target_;
    QWidget* host = parent;
    while (!host->isWindow() &&
           !host->rect().contains(reach.translated(target_->mapTo(host, QPoint(0, 0))))) {
        branch = host;
        host = host->parentWidget();
    }
    if (parentWidget() != host) setParent(host);
    watch(host);
    // A hidden widget between the target and the host hides the target too.
    if (!target_->isVisibleTo(host)) {
        hide();
        return;
    }
    setGeometry(reach.translated(target_->mapTo(host, QPoint(0, 0))));
    stackUnder(branch);
    show();
    update();
}

void VqShadowUnder::paintEvent(QPaintEvent*) {
    if (!target_ || !parentWidget()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(QPointF(target_->mapTo(parentWidget(), QPoint(0, 0)) - pos()),
                     target_->size());
    paintBoxShadows(p, box, radius_, shadows_);
}

}  // namespace vq
