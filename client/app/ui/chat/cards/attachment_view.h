#pragma once
// An attachment inside a bubble: the picture inline when it is an image on this device,
// else a file row that opens the file or fetches it from the room host; and the black
// pan-and-zoom viewer of a picture. TransferCard is one running upload or download.
//
//   auto* view = new AttachmentView(att, threadId, source);
//   auto* card = new TransferCard(transferView, cancel, retry);

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include "ui/chat/cards/attachment_rules.h"

class QVBoxLayout;

namespace vq::chat::cards {

class AttachmentView : public QWidget {
    Q_OBJECT
  public:
    AttachmentView(const QString& attachment, const QString& threadId, AttachmentSource& source,
                   QWidget* parent = nullptr);
    ~AttachmentView() override;
    void setAttachment(const QString& attachment);

    QString attachment() const { return att_; }
    std::optional<QString> local() const { return local_; }
    bool downloading() const { return downloading_; }
    bool showsImage() const { return !image_.isNull(); }
    // The row's action: open when here, else download.
    void activate();
    void openViewer();

  signals:
    // What the view shows changed (found late, fetched, downloading): its height may differ.
    void contentChanged();

  private:
    QCoro::Task<> lookLate(QString att);
    QCoro::Task<> download();
    void openFile(const QString& path);
    void rebuild();

    QString att_;
    QString threadId_;
    AttachmentSource& source_;
    std::optional<QString> local_;
    bool downloading_ = false;
    QImage image_;
    QVBoxLayout* layout_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The picture on black, pan and zoom, with "Open externally" and "Close".
class ImageViewer : public QWidget {
    Q_OBJECT
  public:
    ImageViewer(const QImage& image, std::function<void()> openExternally,
                QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    QImage image_;
    double zoom_ = 1.0;
    QPointF pan_;
    QPoint drag_;
    QWidget* buttons_;
};

class TransferCard : public QWidget {
    Q_OBJECT
  public:
    TransferCard(const TransferView& t, std::function<void()> cancel, std::function<void()> retry,
                 QWidget* parent = nullptr);
    // Shows the transfer's new state (nothing when it is the same).
    void set(const TransferView& t);
    const TransferView& view() const { return t_; }
    QString statusLine() const { return status_; }
    QColor statusColor() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void build();

    TransferView t_;
    std::function<void()> cancel_;
    std::function<void()> retry_;
    QString status_;
    QWidget* box_;
};

}  // namespace vq::chat::cards
