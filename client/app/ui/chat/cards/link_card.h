#pragma once
// The preview card under a bubble with a link: title, site and picture from the shared
// preview cache. It takes no space until the preview arrives, and none when there is
// none; a click opens the link through the given opener.
//
//   auto* card = new LinkPreviewCard(url, *env->linkPreviews, open);

#include <QImage>
#include <QUrl>
#include <QWidget>

#include <functional>

namespace vq::chat::cards {

class LinkPreviewCache;

class LinkPreviewCard : public QWidget {
    Q_OBJECT
  public:
    LinkPreviewCard(const QString& url, LinkPreviewCache& cache,
                    std::function<void(const QUrl&)> open, QWidget* parent = nullptr);
    QString url() const { return url_; }
    // Whether the card shows a preview.
    bool hasPreview() const { return !title_.isNull(); }
    QString title() const { return title_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

  private:
    void refresh();

    QString url_;
    LinkPreviewCache& cache_;
    std::function<void(const QUrl&)> open_;
    QString title_;  // null while there is no preview
    QString host_;
    QImage image_;
};

}  // namespace vq::chat::cards
