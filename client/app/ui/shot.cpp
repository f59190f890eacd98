#include "ui/shot.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPainter>
#include <QThread>
#include <QWidget>
#include <QWindow>

namespace vq {

QString shotDirectory() {
    const QByteArray overridden = qgetenv("VQ_SHOT_DIR");
    if (!overridden.isEmpty()) return QString::fromLocal8Bit(overridden);
    return QDir::current().filePath(QStringLiteral("shots"));
}

bool waitFor(const std::function<bool()>& ready, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!ready()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

QImage grabComposited(QWidget* widget) {
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1.0);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    widget->render(&painter, QPoint(), QRegion(),
                   QWidget::DrawWindowBackground | QWidget::DrawChildren);
    const QWidget* window = widget->window();
    const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top == window || !top->isVisible() || !top->parentWidget()) continue;
        if (top->parentWidget()->window() != window) continue;
        const QPoint at = top->mapToGlobal(QPoint(0, 0)) - origin;
        const bool translucent = top->testAttribute(Qt::WA_TranslucentBackground);
        top->render(&painter, at, QRegion(),
                    translucent ? QWidget::RenderFlags(QWidget::DrawChildren)
                                : QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
    painter.end();
    return image;
}

QImage shot(QWidget* widget, const QString& name, QSize size) {
    if (size.isValid()) widget->resize(size);
    QWidget* window = widget->window();
    if (!widget->isVisible()) widget->show();
    if (!window->isVisible()) window->show();
    waitFor([window] { return window->windowHandle() && window->windowHandle()->isExposed(); });
    // Let posted layout requests and resizes settle.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    QImage image = grabComposited(widget);
    if (!name.isEmpty()) {
        QDir().mkpath(shotDirectory());
        image.save(QDir(shotDirectory()).filePath(name + QStringLiteral(".png")));
    }
    return image;
}

}  // namespace vq
