#pragma once
// The chat pane's bottom sheet: a scrim over the pane and a panel that slides up from
// its bottom edge with the content; a click on the scrim or Escape closes it. The
// pane's sheets (other AIs, the model sheet) all show through it.
//
//   pane->sheet()->open(content);     // takes the content; replaces an open one
//   pane->sheet()->close();

#include <QPointer>
#include <QWidget>

#include <memory>

namespace vq::app {
class AppTime;
class AppTimer;
}  // namespace vq::app

namespace vq::chat {

class BottomSheet : public QWidget {
    Q_OBJECT
  public:
    BottomSheet(app::AppTime& time, QWidget* pane);
    ~BottomSheet() override;

    void open(QWidget* content);
    void close();
    bool isOpen() const { return content_ != nullptr; }
    QWidget* content() const { return content_; }
    // 0 closed .. 1 fully in.
    double progress() const { return progress_; }

  signals:
    void closed();

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void place();
    QRect panelRect() const;

    app::AppTime& time_;
    QWidget* pane_;
    QWidget* panel_;
    QPointer<QWidget> content_;
    QPointer<QWidget> returnFocus_;
    double progress_ = 0;
    qint64 start_ = 0;
    std::unique_ptr<app::AppTimer> slide_;
};

}  // namespace vq::chat
