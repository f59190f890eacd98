#pragma once
// Find in chat: the bar under the mode bar. A message is a hit when it holds every
// typed word (its text or its files' names); the newest hit is current first, Enter
// steps to older hits and Shift+Enter to newer ones, both wrapping. Typing searches
// 300 ms after the last change; new content keeps the current hit on its message; a
// thread switch closes the bar.

#include <QLineEdit>
#include <QWidget>

#include <memory>

namespace vq::app {
class AppTime;
class AppTimer;
}  // namespace vq::app

class QAbstractButton;

namespace vq {
class VqLabel;
}

namespace vq::chat {

class ChatPane;

class FindBar : public QWidget {
    Q_OBJECT
  public:
    FindBar(ChatPane& pane, app::AppTime& time);
    ~FindBar() override;

    QLineEdit* field() const { return field_; }
    QString counterText() const;
    const QList<int>& hits() const { return hits_; }
    int current() const { return current_; }
    QStringList terms() const { return terms_; }
    // The message index of the current hit, -1 when none.
    int currentMessage() const { return current_ >= 0 ? hits_[current_] : -1; }

    void open();
    void close(bool rebuild = true);
    void runFind();
    void step(int delta);
    void refresh();

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void paintEvent(QPaintEvent*) override;

  private:
    void onChanged();
    void publish();
    void scrollToHit(int attempt = 0);

    ChatPane& pane_;
    app::AppTime& time_;
    QLineEdit* field_;
    VqLabel* counter_;
    QAbstractButton* up_;
    QAbstractButton* down_;
    std::unique_ptr<app::AppTimer> debounce_;
    std::unique_ptr<app::AppTimer> settle_;
    QStringList terms_;
    QList<int> hits_;
    int current_ = -1;
};

}  // namespace vq::chat
