#include "ui/chat/cards/attachment_view.h"

#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QVBoxLayout>

#include "i18n/tr.h"
#include "ui/chat/cards/card_kit.h"
#include "ui/vq_icon.h"

namespace vq::chat::cards {

namespace {

QImage loadPicture(const QString& path) {
    QImageReader reader(path);
    reader.setAllocationLimit(128);
    reader.setAutoTransform(true);
    return reader.read();
}

// A clickable picture with rounded corners, at most 280 × 220.
class Picture : public QWidget {
  public:
    Picture(const QImage& image, std::function<void()> tap) : image_(image), tap_(std::move(tap)) {
        QSize s = image.size();
        s.scale(s.boundedTo(QSize(280, 220)), Qt::KeepAspectRatio);
        setFixedSize(s);
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 10, 10);
        p.setClipPath(clip);
        p.drawImage(rect(), image_);
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && tap_) tap_();
    }

  private:
    QImage image_;
    std::function<void()> tap_;
};

QString hostOfflineText() {
    return vq::tr(
        QStringLiteral("파일은 호스트 기기에 있습니다 — 호스트가 켜지면 받을 수 있습니다"),
        QStringLiteral("The file lives on the host device — you can fetch it once the host "
                       "is online"),
        QStringLiteral("ファイルはホスト機器にあります — ホストがオンラインになると取得できます"),
        QStringLiteral("文件在主机设备上 — 主机上线后即可获取"),
        QStringLiteral("檔案在主機裝置上 — 主機上線後即可取得"));
}

}  // namespace

AttachmentView::AttachmentView(const QString& attachment, const QString& threadId,
                               AttachmentSource& source, QWidget* parent)
    : QWidget(parent), threadId_(threadId), source_(source), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    setAttachment(attachment);
}

AttachmentView::~AttachmentView() {
    *alive_ = false;
}

void AttachmentView::setAttachment(const QString& attachment) {
    att_ = attachment;
    local_ = resolveNow(att_, source_);
    if (!local_) lookLate(att_);
    rebuild();
}

QCoro::Task<> AttachmentView::lookLate(QString att) {
    auto alive = alive_;
    auto found = co_await source_.findCachedAttachment(att);
    if (!*alive || att != att_ || !found) co_return;
    local_ = found;
    rebuild();
}

void AttachmentView::rebuild() {
    clearLayout(layout_);
    image_ = QImage();
    const QString name = attachmentName(att_);
    if (local_ && looksLikeImage(name)) {
        image_ = loadPicture(*local_);
        if (!image_.isNull()) {
            layout_->setContentsMargins(0, 6, 0, 0);
            auto* pic = new Picture(image_, [this] { openViewer(); });
            pic->setAccessibleName(name);
            layout_->addWidget(pic, 0, Qt::AlignLeft);
            pic->show();  // now, not after the event loop: the new height counts it
            emit contentChanged();
            return;
        }
    }
    layout_->setContentsMargins(0, 4, 0, 0);
    const bool here = local_.has_value();
    TextButton::Look look;
    look.font = vqFont(kVqBodyFamily, 12);
    if (here) look.font.setUnderline(true);
    look.ink = here ? Ink([] { return VqColors::accent(); })
                    : Ink([] { return VqColors::textSecondary(); });
    look.icon = downloading_ ? QStringLiteral("hourglass")
                             : (looksLikeImage(name) ? QStringLiteral("cloud_file")
                                                     : QStringLiteral("document"));
    look.iconSize = 14;
    look.gap = 5;
    look.padding = QMargins(0, 2, 0, 2);
    auto* row = new TextButton(name, look);
    row->setObjectName(QStringLiteral("attachmentRow"));
    row->setAccessibleName(name);
    connect(row, &QAbstractButton::clicked, this, [this] { activate(); });
    layout_->addWidget(row, 0, Qt::AlignLeft);
    row->show();
    emit contentChanged();
}

void AttachmentView::activate() {
    if (local_) {
        openFile(*local_);
        return;
    }
    download();
}

QCoro::Task<> AttachmentView::download() {
    if (downloading_) co_return;
    switch (downloadStep(att_, threadId_, source_)) {
        case DownloadStep::ignore:
            co_return;
        case DownloadStep::hostDown:
            source_.snack(hostOfflineText(), 4000);
            co_return;
        case DownloadStep::fetch:
            break;
    }
    downloading_ = true;
    rebuild();
    auto alive = alive_;
    const QString att = att_;
    auto path = co_await source_.fetchAttachment(att, threadId_);
    if (path) dropExecuteBits(*path);
    if (!*alive) co_return;
    downloading_ = false;
    if (att != att_) co_return;
    if (path) local_ = path;
    rebuild();
    if (path && !looksLikeImage(attachmentName(*path))) openFile(*path);
}

void AttachmentView::openFile(const QString& path) {
    if (source_.openUrl(openTarget(path))) return;
    source_.snack(
        vq::tr(QStringLiteral("파일을 열 수 없습니다"), QStringLiteral("Could not open file"),
               QStringLiteral("ファイルを開けません"), QStringLiteral("无法打开文件"),
               QStringLiteral("無法開啟檔案")) +
            QStringLiteral(": ") + attachmentName(path),
        4000);
}

void AttachmentView::openViewer() {
    if (image_.isNull() || !local_) return;
    const QString path = *local_;
    auto* viewer = new ImageViewer(
        image_, [this, path] { openFile(path); }, window());
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->setGeometry(window()->rect());
    viewer->show();
    viewer->setFocus();
}

ImageViewer::ImageViewer(const QImage& image, std::function<void()> openExternally, QWidget* parent)
    : QWidget(parent), image_(image) {
    setObjectName(QStringLiteral("imageViewer"));
    buttons_ = new QWidget(this);
    auto* row = new QHBoxLayout(buttons_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* open =
        iconButton(QStringLiteral("open_external"),
                   vq::tr(QStringLiteral("기본 앱으로 열기"), QStringLiteral("Open externally"),
                          QStringLiteral("既定のアプリで開く"), QStringLiteral("用默认应用打开"),
                          QStringLiteral("用預設應用程式開啟")),
                   fixedInk(Qt::white), 20);
    auto* close =
        iconButton(QStringLiteral("close"),
                   vq::tr(QStringLiteral("닫기"), QStringLiteral("Close"), QStringLiteral("閉じる"),
                          QStringLiteral("关闭"), QStringLiteral("關閉")),
                   fixedInk(Qt::white), 20);
    connect(open, &QAbstractButton::clicked, this, [openExternally] {
        if (openExternally) openExternally();
    });
    connect(close, &QAbstractButton::clicked, this, &QWidget::close);
    row->addWidget(open);
    row->addWidget(close);
    setFocusPolicy(Qt::StrongFocus);
}

void ImageViewer::resizeEvent(QResizeEvent*) {
    buttons_->adjustSize();
    buttons_->move(width() - buttons_->width() - 4, 4);
}

void ImageViewer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QSizeF fit = image_.size();
    fit.scale(size(), Qt::KeepAspectRatio);
    fit *= zoom_;
    const QPointF topLeft = QPointF(width() - fit.width(), height() - fit.height()) / 2 + pan_;
    p.drawImage(QRectF(topLeft, fit), image_);
}

void ImageViewer::wheelEvent(QWheelEvent* e) {
    zoom_ = std::clamp(zoom_ * (e->angleDelta().y() > 0 ? 1.15 : 1 / 1.15), 1.0, 8.0);
    if (zoom_ == 1.0) pan_ = {};
    update();
}

void ImageViewer::mousePressEvent(QMouseEvent* e) {
    drag_ = e->pos();
}

void ImageViewer::mouseMoveEvent(QMouseEvent* e) {
    if (zoom_ <= 1.0) return;
    pan_ += e->pos() - drag_;
    drag_ = e->pos();
    update();
}

void ImageViewer::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) close();
}

TransferCard::TransferCard(const TransferView& t, std::function<void()> cancel,
                           std::function<void()> retry, QWidget* parent)
    : QWidget(parent), t_(t), cancel_(std::move(cancel)), retry_(std::move(retry)) {
    setObjectName(QStringLiteral("transferCard"));
    build();
}

void TransferCard::set(const TransferView& t) {
    if (t == t_) return;
    t_ = t;
    // The old content may be the sender of the click that led here: it goes later.
    box_->hide();
    box_->deleteLater();
    delete layout();
    build();
    // Shown now, so that the height asked next counts the new content.
    box_->show();
    updateGeometry();
    update();
}

void TransferCard::build() {
    const TransferView& t = t_;
    status_ = transferStatusLine(t);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(7, 2, 7, 6);
    box_ = new QWidget;
    box_->setMaximumWidth(420);
    box_->setMinimumWidth(260);
    if (t.upload) outer->addStretch(1);
    outer->addWidget(box_, 20);
    if (!t.upload) outer->addStretch(1);
    auto* col = new QVBoxLayout(box_);
    col->setContentsMargins(12, 10, 8, 10);
    col->setSpacing(0);
    const QColor ink = statusColor();
    auto* head = new QHBoxLayout;
    head->setSpacing(6);
    head->addWidget(
        new VqIcon(t.upload ? QStringLiteral("upload") : QStringLiteral("arrow_down"), 16, ink));
    head->addWidget(
        lineLabel(transferTitle(t), &VqColors::textPrimary, vqFont(kVqBodyFamily, 13, 600)), 1);
    const bool failed = t.state == TransferView::State::failed;
    if (!failed) {
        auto* x = iconButton(
            QStringLiteral("close"), QStringLiteral("취소"), [] { return VqColors::textMuted(); },
            16);
        x->setObjectName(QStringLiteral("transferCancel"));
        connect(x, &QAbstractButton::clicked, this, [this] {
            if (cancel_) cancel_();
        });
        head->addWidget(x);
    }
    col->addLayout(head);
    col->addSpacing(8);
    auto* bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("transferBar"));
    bar->setTextVisible(false);
    bar->setFixedHeight(5);
    if (failed) {
        bar->setRange(0, 1000);
        bar->setValue(0);
    } else if (t.total > 0) {
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(t.fraction() * 1000));
    } else {
        bar->setRange(0, 0);  // indeterminate
    }
    const QColor track = withAlpha(VqColors::textSecondary(), 0.18);
    bar->setStyleSheet(QStringLiteral("QProgressBar{border:0;border-radius:3px;background:%1;}"
                                      "QProgressBar::chunk{border-radius:3px;background:%2;}")
                           .arg(track.name(QColor::HexArgb), ink.name(QColor::HexArgb)));
    col->addWidget(bar);
    col->addSpacing(6);
    auto* status = wrapLabel(status_, &VqColors::textSecondary, vqFont(kVqBodyFamily, 11));
    status->setObjectName(QStringLiteral("transferStatus"));
    col->addWidget(status);
    if (failed) {
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        auto* again = flatButton(
            QStringLiteral("재시도"), QStringLiteral("refresh"),
            [] { return VqColors::textSecondary(); }, 11.5);
        auto* drop = flatButton(
            QStringLiteral("취소"), QString(), [] { return VqColors::textSecondary(); }, 11.5);
        again->setObjectName(QStringLiteral("transferRetry"));
        drop->setObjectName(QStringLiteral("transferDismiss"));
        connect(again, &QAbstractButton::clicked, this, [this] {
            if (retry_) retry_();
        });
        connect(drop, &QAbstractButton::clicked, this, [this] {
            if (cancel_) cancel_();
        });
        row->addWidget(again);
        row->addWidget(drop);
        row->addStretch(1);
        col->addSpacing(4);
        col->addLayout(row);
    }
}

QColor TransferCard::statusColor() const {
    switch (t_.state) {
        case TransferView::State::failed:
            return VqColors::danger();
        case TransferView::State::waitingApproval:
            return VqColors::textSecondary();
        case TransferView::State::running:
            break;
    }
    return VqColors::accent();
}

void TransferCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(box_->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, 12, 12);
    p.fillPath(path, VqColors::panel());
    p.setPen(QPen(withAlpha(statusColor(), 0.45), 1));
    p.drawPath(path);
}

}  // namespace vq::chat::cards
