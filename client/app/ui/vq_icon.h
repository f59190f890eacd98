#pragma once
// Asset icons: "assets/icon/<name>_off.svg" from the app's resources, drawn at a size
// and recoloured (source-in), by default in the palette's muted text colour.
//
//   auto* icon = new VqIcon("folder", 14);                 // textMuted
//   auto* warn = new VqIcon("shield", 16, VqColors::danger());

#include <QColor>
#include <QPixmap>
#include <QWidget>

namespace vq {

class VqIcon : public QWidget {
    Q_OBJECT
  public:
    VqIcon(const QString& name, qreal size, const QColor& color = QColor(),
           QWidget* parent = nullptr);

    void setColor(const QColor& color);
    QString name() const { return name_; }

    QSize sizeHint() const override;

    // The recoloured icon; a null pixmap when there is no such asset.
    static QPixmap pixmap(const QString& name, qreal size, const QColor& color, qreal dpr = 1.0);
    static bool exists(const QString& name);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString name_;
    qreal size_;
    QColor color_;
};

}  // namespace vq
