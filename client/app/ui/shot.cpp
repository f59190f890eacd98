#include "ui/shot.h"

#include <algorithm>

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
    // Dialogs over the window, and dialogs over those, each after the one it covers.
    auto depth = [window](const QWidget* top) {
        int d = 0;
        for (const QWidget* w = top; w && w != window;
             w = w->parentWidget() ? w->parentWidget()->window() : nullptr)
            ++d;
        return d;
    };
    auto reaches = [window](const QWidget* top) {
        for (const QWidget* w = top->parentWidget(); w; w = w->window()->parentWidget())
            if (w->window() == window) return true;
        return false;
    };
    QList<QWidget*> tops;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top != window && top->isVisible() && top->parentWidget() && reaches(top))
            tops.append(top);
    std::stable_sort(tops.begin(), tops.end(),
                     [&](const QWidget* a, const QWidget* b) { return depth(a) < depth(b); });
    for (QWidget* top : tops) {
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
