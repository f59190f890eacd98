#pragma once
// The logo, drawn from the path data in brand_paths.h in the accent colour unless a
// colour is given:
//
//   header->addWidget(new VqBrandLockup(14, Qt::white));   // mark + word mark, 14 high
//   auto* busy = new VqBrandMark(48);  busy->setLive(true); // bands sway while live
//   sidebar->addWidget(new VqBrandRow);                     // the fixed sidebar lock-up

#include <QColor>
#include <QWidget>

class QPainter;
class QVariantAnimation;

namespace vq {

// Painters for any box: the mark fills `box`, the word mark is drawn at the height of
// `box` from its left edge.
void paintBrandMark(QPainter& painter, const QRectF& box, const QColor& color);
// The mark with its bands at phase t in [0, 1) of the live loop; the bands glow
// between the active accent and orange.
void paintLiveBrandMark(QPainter& painter, const QRectF& box, const QColor& color, qreal t);
void paintWordmark(QPainter& painter, const QRectF& box, const QColor& color);

// Colour of the brand widgets: a fixed one, or the active accent while unset.
// Setting the colour it already has repaints nothing.
class VqBrandWidget : public QWidget {
    Q_OBJECT
  public:
    using QWidget::QWidget;
    void setColor(const QColor& color);
    QColor color() const;

  private:
    QColor color_;
};

class VqBrandMark : public VqBrandWidget {
    Q_OBJECT
  public:
    static constexpr int kLoopMs = 1800;

    explicit VqBrandMark(qreal size, const QColor& color = QColor(), QWidget* parent = nullptr);

    // The mark's box: 0.890974 × size wide, size high.
    QSizeF markSize() const;
    QSize sizeHint() const override;

    // While live, the three bands sway and glow in turn on an endless 1.8 s loop.
    void setLive(bool live);
    bool isLive() const { return live_; }
    // Holds the live loop at phase t (for stills); setLive(true) resumes it.
    void setPhase(qreal t);
    qreal phase() const { return phase_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    qreal size_;
    bool live_ = false;
    qreal phase_ = 0;
    QVariantAnimation* loop_ = nullptr;
};

// The word mark "corvane", 2.107646 × height wide. Narrower than that, it scales down
// (never up), kept at the left and centred vertically.
class VqWordmark : public VqBrandWidget {
    Q_OBJECT
  public:
    explicit VqWordmark(qreal height, const QColor& color = QColor(), QWidget* parent = nullptr);
    QSizeF naturalSize() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    qreal height_;
};

// Mark and word mark side by side. The parts are s = height × 1.2285714285714286 tall
// (the word mark's letters then stand about `height` tall), 0.200938 × s apart. With
// `flexible`, the word mark shrinks when the lock-up is given less than its width.
class VqBrandLockup : public VqBrandWidget {
    Q_OBJECT
  public:
    explicit VqBrandLockup(qreal height, const QColor& color = QColor(), bool flexible = false,
                           QWidget* parent = nullptr);
    qreal partHeight() const { return s_; }
    QSizeF naturalSize() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    qreal s_;
    bool flexible_;
};

// The lock-up of the sidebar: 30.06 high (parts about 36.93 tall, 118.2 wide).
class VqBrandRow : public VqBrandLockup {
    Q_OBJECT
  public:
    explicit VqBrandRow(QWidget* parent = nullptr);
};

}  // namespace vq
