#include "ui/vq_icon.h"

#include <QFile>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <cmath>

#include "ui/vq_theme.h"

namespace vq {
namespace {

QString assetPath(const QString& name) {
    return QStringLiteral(":/assets/icon/") + name + QStringLiteral("_off.svg");
}

}  // namespace

VqIcon::VqIcon(const QString& name, qreal size, const QColor& color, QWidget* parent)
    : QWidget(parent), name_(name), size_(size), color_(color) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

void VqIcon::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

QSize VqIcon::sizeHint() const {
    const int side = static_cast<int>(std::ceil(size_));
    return QSize(side, side);
}

bool VqIcon::exists(const QString& name) {
    return QFile::exists(assetPath(name));
}

QPixmap VqIcon::pixmap(const QString& name, qreal size, const QColor& color, qreal dpr) {
    const QString key =
        QStringLiteral("vqicon:%1:%2:%3:%4").arg(name).arg(size).arg(color.rgba(), 8, 16).arg(dpr);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) return cached;

    QSvgRenderer renderer(assetPath(name));
    if (!renderer.isValid()) return QPixmap();
    const int side = static_cast<int>(std::ceil(size * dpr));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p, QRectF(0, 0, size * dpr, size * dpr));
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), color);
    }
    QPixmap result = QPixmap::fromImage(image);
    result.setDevicePixelRatio(dpr);
    QPixmapCache::insert(key, result);
    return result;
}

void VqIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QColor color = color_.isValid() ? color_ : VqColors::textMuted();
    const QPixmap pm = pixmap(name_, size_, color, devicePixelRatioF());
    if (pm.isNull()) return;
    const QPointF at((width() - size_) / 2, (height() - size_) / 2);
    p.drawPixmap(at, pm);
}

}  // namespace vq
