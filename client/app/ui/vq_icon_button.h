#pragma once
// A flat round button with an asset icon, for the headers and bars of every screen: a
// soft disc under the pointer, a darker one while pressed; it follows palette switches.
//
//   auto* find = new IconButton("search", tr(kFindInChat), 18, bar);
//   connect(find, &QAbstractButton::clicked, pane, &ChatPane::toggleFind);

#include <QAbstractButton>

namespace vq {

// A flat round button with an asset icon, for headers and bars.
class IconButton : public QAbstractButton {
    Q_OBJECT
  public:
    IconButton(const QString& icon, const QString& tip, qreal iconSize = 18,
               QWidget* parent = nullptr);
    void setIcon(const QString& icon);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    QString icon_;
    qreal iconSize_;
    bool hovered_ = false;
};

}  // namespace vq
