#include "ui/snack_host.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include "ui/vq_label.h"
#include "ui/vq_shadow.h"
#include "ui/vq_theme.h"

namespace vq {
namespace {

constexpr qreal kFloatingElevation = 6;

QColor inverseSurface() {
    return VqPalette::active().isDark() ? QColor(0xE6, 0xE1, 0xE6) : QColor(0x32, 0x2F, 0x37);
}
QColor onInverseSurface() {
    return VqPalette::active().isDark() ? QColor(0x32, 0x2F, 0x37) : QColor(0xF5, 0xEF, 0xF7);
}

class Toast : public QWidget {
  public:
    Toast(const QString& text, const SnackHost::Options& options, QWidget* parent)
        : QWidget(parent), options_(options) {
        setAttribute(Qt::WA_TranslucentBackground);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 14, 16, 14);
        auto* label = new VqLabel(text, &onInverseSurface, vqFont(kVqBodyFamily, 14));
        // A coloured toast carries white text, as the framework draws it on a custom fill.
        if (options.background.isValid()) label->setColor(Qt::white);
        label->setWordWrap(true);
        row->addWidget(label);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(options_.background.isValid() ? options_.background : inverseSurface());
        const qreal radius = options_.floating ? 4 : 0;
        p.drawRoundedRect(QRectF(rect()), radius, radius);
    }

  private:
    SnackHost::Options options_;
};

}  // namespace

SnackHost::SnackHost(QWidget* window) : QObject(window), window_(window), timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] {
        hideCurrent();
        showNext();
    });
    window_->installEventFilter(this);
}

SnackHost* SnackHost::install(QWidget* window) {
    if (auto* existing = window->findChild<SnackHost*>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new SnackHost(window);
}

SnackHost* SnackHost::of(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* host = w->findChild<SnackHost*>(QString(), Qt::FindDirectChildrenOnly))
            return host;
    }
    return nullptr;
}

bool SnackHost::show(const QWidget* widget, const QString& text, const Options& options) {
    SnackHost* host = of(widget);
    if (!host) return false;
    host->enqueue(text, options);
    return true;
}

void SnackHost::enqueue(const QString& text, const Options& options) {
    queue_.enqueue({text, options});
    if (!toast_) showNext();
}

QWidget* SnackHost::currentToast() const {
    return toast_;
}
QString SnackHost::currentText() const {
    return toast_ ? currentText_ : QString();
}

void SnackHost::showNext() {
    if (toast_ || queue_.isEmpty()) return;
    const Pending next = queue_.dequeue();
    current_ = next.options;
    currentText_ = next.text;
    toast_ = new Toast(next.text, next.options, window_);
    // A floating toast stands 6 above the window, as the framework's snackbars do.
    if (next.options.floating)
        (new VqShadowUnder(toast_, 4))->setShadows(vqElevationShadows(kFloatingElevation));
    place();
    toast_->show();
    toast_->raise();
    timer_->start(std::max(0, next.options.durationMs));
    emit toastShown(next.text);
}

void SnackHost::hideCurrent() {
    if (!toast_) return;
    toast_->hide();
    toast_->deleteLater();
    toast_ = nullptr;
    emit toastHidden(currentText_);
}

void SnackHost::place() {
    if (!toast_) return;
    const int margin = current_.floating ? 15 : 0;
    const int width = std::max(0, window_->width() - 2 * margin);
    const int height = toast_->heightForWidth(width) > 0 ? toast_->heightForWidth(width)
                                                         : toast_->sizeHint().height();
    toast_->setGeometry(margin, window_->height() - margin - height, width, height);
}

bool SnackHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Resize) place();
    return QObject::eventFilter(watched, event);
}

}  // namespace vq
