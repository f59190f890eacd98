#include "ui/chat/bottom_sheet.h"

#include <QEasingCurve>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "ui/vq_theme.h"
#include "util/app_time.h"

namespace vq::chat {

namespace {
constexpr qint64 kSlideMs = 220;
constexpr int kMaxWidth = 640;

class Panel : public QWidget {
  public:
    explicit Panel(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("bottomSheetPanel"));
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(0, 0, 0, 0);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF r(rect());
        path.addRoundedRect(r.adjusted(0, 0, 0, 16), 16, 16);
        p.fillPath(path, VqColors::panel());
    }
};
}  // namespace

BottomSheet::BottomSheet(app::AppTime& time, QWidget* pane)
    : QWidget(pane), time_(time), pane_(pane) {
    setObjectName(QStringLiteral("bottomSheet"));
    setFocusPolicy(Qt::StrongFocus);
    panel_ = new Panel(this);
    pane_->installEventFilter(this);
    hide();
}

BottomSheet::~BottomSheet() = default;

QRect BottomSheet::panelRect() const {
    const int w = std::min(width(), kMaxWidth);
    const int h = std::min(panel_->layout()->sizeHint().height(), height() - 40);
    const QEasingCurve curve(QEasingCurve::OutCubic);
    const int y = height() - static_cast<int>(h * curve.valueForProgress(progress_));
    return {(width() - w) / 2, y, w, h};
}

void BottomSheet::place() {
    setGeometry(pane_->rect());
    panel_->setGeometry(panelRect());
}

void BottomSheet::open(QWidget* content) {
    const bool wasOpen = content_ != nullptr;
    if (content_) delete content_;
    // Where the keys went before: a sheet opened over another sheet hands them back to
    // it on closing, so a second Escape closes that one too.
    if (!wasOpen) {
        QWidget* before = window()->focusWidget();
        returnFocus_ = before && before != this && !isAncestorOf(before) ? before : nullptr;
    }
    content_ = content;
    panel_->layout()->addWidget(content);
    content->installEventFilter(this);  // its height may change while open
    progress_ = 0;
    start_ = time_.monotonicMs();
    show();
    raise();
    place();
    setFocus(Qt::OtherFocusReason);
    slide_ = time_.every(16, this, [this] {
        progress_ = std::min(1.0, double(time_.monotonicMs() - start_) / kSlideMs);
        place();
        update();
        if (progress_ >= 1) slide_.reset();
    });
}

void BottomSheet::close() {
    if (!content_) return;
    slide_.reset();
    content_->hide();
    content_->deleteLater();
    content_ = nullptr;
    progress_ = 0;
    hide();
    if (QPointer<QWidget> back = std::exchange(returnFocus_, nullptr); back && back->isVisible())
        back->setFocus(Qt::OtherFocusReason);
    emit closed();
}

void BottomSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, static_cast<int>(0x8A * progress_)));
}

void BottomSheet::mousePressEvent(QMouseEvent* e) {
    if (!panel_->geometry().contains(e->position().toPoint())) close();
}

void BottomSheet::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(e);
}

bool BottomSheet::eventFilter(QObject* watched, QEvent* e) {
    if (watched == pane_ && e->type() == QEvent::Resize && isVisible()) place();
    if (watched == content_ && e->type() == QEvent::LayoutRequest && isVisible()) place();
    return QWidget::eventFilter(watched, e);
}

}  // namespace vq::chat
