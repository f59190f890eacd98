#pragma once
// The composer's small widgets: chips, the "@" picker, the AI badge, the round send
// button, the attach sheet's tiles, the recording bar and the drop overlay.

#include <QAbstractButton>
#include <QList>
#include <QWidget>

#include <functional>

#include "ui/chat/composer/composer_rules.h"
#include "ui/vq_theme.h"

class QVariantAnimation;

namespace vq::chat {

class MeetingRecorderPort;

// The body font of the composer's parts.
inline QFont composerFont(double size, int weight = 400) {
    return vqFont(kVqBodyFamily, size, weight);
}

// A chip with an icon, a text of at most two lines (220 wide) and a delete cross.
class ComposerChip : public QWidget {
    Q_OBJECT
  public:
    ComposerChip(const QString& icon, const QString& text, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QAbstractButton* cross() const { return cross_; }
    QSize sizeHint() const override;

  signals:
    void removeClicked();

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    QString icon_;
    QString text_;
    QAbstractButton* cross_;
};

// The "@" picker: people, then AIs, then the inert "@ai" footer.
class MentionPicker : public QWidget {
    Q_OBJECT
  public:
    explicit MentionPicker(QWidget* parent = nullptr);
    void set(const QList<MentionCandidate>& rows, int selected);
    int rowCount() const { return static_cast<int>(rows_.size()); }
    int selected() const { return selected_; }
    QRect rowRect(int i) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  signals:
    void picked(int row);

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

  private:
    struct Line {
        enum class Kind { header, row, footer } kind;
        int row = -1;
        QString text;
        int top = 0;
        int height = 0;
    };
    QList<Line> layoutLines() const;
    QList<MentionCandidate> rows_;
    int selected_ = 0;
};

// The room's AI badge: "AI" in a small circle; inert and faint without an engine.
class AiBadge : public QAbstractButton {
    Q_OBJECT
  public:
    explicit AiBadge(QWidget* parent = nullptr);
    void set(bool engineOff, bool on);
    bool engineOff() const { return off_; }
    bool on() const { return on_; }
    double opacity() const { return off_ ? 0.22 : 1.0; }
    QSize sizeHint() const override { return {26, 26}; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool off_ = false;
    bool on_ = false;
};

// A round icon button: filled (the send button, 42 wide) or plain. A filled button's
// colour changes (hover, a new palette) fade over 200 ms.
class RoundButton : public QAbstractButton {
    Q_OBJECT
  public:
    static constexpr int kFadeMs = 200;

    RoundButton(const QString& icon, int iconSize, int diameter, bool filled,
                std::function<QColor()> tone, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {diameter_, diameter_}; }
    // The fill drawn now, on its way to targetFill() while a change fades.
    QColor fill() const { return fill_; }
    QColor targetFill() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    void retarget();

    QString icon_;
    int iconSize_;
    int diameter_;
    bool filled_;
    std::function<QColor()> tone_;
    bool hovered_ = false;
    QColor fill_;
    QVariantAnimation* fade_ = nullptr;
};

// A tile of the attach sheet: a 60 × 60 rounded box with an icon and a label below.
class AttachTile : public QAbstractButton {
    Q_OBJECT
  public:
    AttachTile(const QString& icon, const QString& label, bool danger, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString icon_;
    bool danger_;
};

// The meeting recording bar: the mark, the clock, twelve level bars and the buttons.
class RecordingBar : public QWidget {
    Q_OBJECT
  public:
    explicit RecordingBar(MeetingRecorderPort& recorder, QWidget* parent = nullptr);
    void refresh();
    QString clockText() const;
    std::array<double, 12> bars() const;
    QAbstractButton* pauseButton() const { return pause_; }
    QAbstractButton* discardButton() const { return discard_; }
    QAbstractButton* doneButton() const { return done_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    MeetingRecorderPort& recorder_;
    QAbstractButton* pause_;
    QAbstractButton* discard_;
    QAbstractButton* done_;
};

// The hold-to-talk bar: pressed, released and cancelled by the pointer.
class VoiceBar : public QWidget {
    Q_OBJECT
  public:
    explicit VoiceBar(QWidget* parent = nullptr);
    // The line shown, the tone (orange when the AI answers) and whether it listens.
    void set(const QString& line, bool aiTone, bool listening);
    QString line() const { return line_; }
    QSize sizeHint() const override { return {300, 44}; }

  signals:
    void pressed();
    void released();
    void cancelled();

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    bool event(QEvent* e) override;

  private:
    QString line_;
    bool aiTone_ = false;
    bool listening_ = false;
    bool down_ = false;
};

// The drop overlay over the pane: "Drop to attach".
class DropOverlay : public QWidget {
  public:
    explicit DropOverlay(QWidget* parent);

  protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace vq::chat
