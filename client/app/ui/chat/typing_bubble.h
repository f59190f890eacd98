#pragma once
// The bubble that shows while an AI answers: three bouncing dots, a playful phrase that
// changes every 4 s with a 350 ms cross-fade, its words in waving sizes, and the model
// widget the pane hands in at its end.
//
//   auto* typing = new TypingBubble(env, trailing, [](int bound) { return rng.bounded(bound); });
//
// It runs on the injected clock only while shown; setStill() holds a frame.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "ui/chat/pane_env.h"

namespace vq::app {
class AppTimer;
}

namespace vq::chat {

class TypingBubble : public QWidget {
    Q_OBJECT
  public:
    // `random(bound)` draws from 0 to bound − 1.
    using Random = std::function<int(int bound)>;
    TypingBubble(PaneEnvPtr env, QWidget* trailing, Random random, QWidget* parent = nullptr);
    ~TypingBubble() override;

    int phraseIndex() const { return index_; }
    QString phrase() const;
    // Moves to the next phrase now (what the 4 s timer does).
    void nextPhrase();
    // Holds the dots at animation value v and the phrase without a fade.
    void setStill(double v);
    int naturalWidth() const;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    int phraseWidth(int index) const;
    void paintPhrase(class QPainter& p, int index, double x, double centerY, double opacity);

    PaneEnvPtr env_;
    QWidget* trailing_;
    Random random_;
    int index_ = 0;
    std::optional<int> previous_;
    qint64 start_ = 0;
    qint64 switchedAt_ = -1;
    std::optional<double> still_;
    std::unique_ptr<app::AppTimer> frame_;
    std::unique_ptr<app::AppTimer> phraseTimer_;
};

}  // namespace vq::chat
