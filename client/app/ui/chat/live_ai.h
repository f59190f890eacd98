#pragma once
// Marks of a running AI answer: a pulsing dot, a small stop button, and the mode bar's
// live chip that holds both.
//
//   auto* pulse = new AiLivePulse(time, kAiOrange, 7);     // 0.25 ↔ 1.0 every 1.1 s
//   auto* stop = new AiStopX(time);                        // "Stop AI response"
//   connect(stop, &QAbstractButton::clicked, ...);
//
// The pulse runs on the injected clock and only while shown; setPhase() holds a still.

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

#include <memory>
#include <optional>

namespace vq::app {
class AppTime;
class AppTimer;
}  // namespace vq::app

namespace vq::chat {

class AiLivePulse : public QWidget {
    Q_OBJECT
  public:
    AiLivePulse(app::AppTime& time, const QColor& color, double size, QWidget* parent = nullptr);
    ~AiLivePulse() override;
    // The opacity now: from 0.25 up to 1.0 over 1.1 s, then back down, without end.
    double opacity() const;
    static double opacityAt(qint64 elapsedMs);
    void setPhase(double opacity) { still_ = opacity; }
    bool isRunning() const { return timer_ != nullptr; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    app::AppTime& time_;
    QColor color_;
    double size_;
    qint64 start_;
    std::optional<double> still_;
    std::unique_ptr<app::AppTimer> timer_;
};

class AiStopX : public QAbstractButton {
    Q_OBJECT
  public:
    explicit AiStopX(QWidget* parent = nullptr);
    // Pointer over it or keyboard focus on it.
    bool highlighted() const { return hovered_ || focused_; }
    QSize sizeHint() const override { return {14, 14}; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;

  private:
    bool hovered_ = false;
    bool focused_ = false;
};

// The pill "AI is responding" with the pulse and the stop cross.
class LiveChip : public QWidget {
    Q_OBJECT
  public:
    LiveChip(app::AppTime& time, double textScale, QWidget* parent = nullptr);
    AiStopX* stopButton() const { return stop_; }
    AiLivePulse* pulse() const { return pulse_; }

  signals:
    void stopClicked();

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    AiLivePulse* pulse_;
    AiStopX* stop_;
};

}  // namespace vq::chat
