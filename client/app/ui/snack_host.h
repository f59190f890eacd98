#pragma once
// Toasts along the bottom of a window, one at a time: a toast asked for while another
// shows waits its turn. Each window that shows toasts installs one host; any widget
// finds it by walking up its parents (a dialog's parent is its window):
//
//   SnackHost::install(mainWindow);
//   SnackHost::show(someWidget, tr(kInviteCancelled));                  // 4 s
//   SnackHost::show(someWidget, warning, {4000, QColor(0xFFF57C00)});  // orange
//
// With no host up the chain, show() does nothing and returns false.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>

class QTimer;
class QWidget;

namespace vq {

class SnackHost : public QObject {
    Q_OBJECT
  public:
    struct Options {
        int durationMs = 4000;
        // Invalid: the inverse surface of the active palette.
        QColor background;
        // Floating toasts keep a margin, round corners and a shadow (elevation 6); fixed
        // ones span the width.
        bool floating = false;
    };

    // The host of `window` (created on first call).
    static SnackHost* install(QWidget* window);
    // The nearest host among `widget` and its parents, or nullptr.
    static SnackHost* of(const QWidget* widget);
    static bool show(const QWidget* widget, const QString& text, const Options& options);
    static bool show(const QWidget* widget, const QString& text) {
        return show(widget, text, Options());
    }

    void enqueue(const QString& text, const Options& options);
    // The toast on screen now (nullptr when none) and its text.
    QWidget* currentToast() const;
    QString currentText() const;
    int waiting() const { return static_cast<int>(queue_.size()); }

  signals:
    void toastShown(const QString& text);
    void toastHidden(const QString& text);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    explicit SnackHost(QWidget* window);
    void showNext();
    void hideCurrent();
    void place();

    struct Pending {
        QString text;
        Options options;
    };
    QWidget* window_;
    QQueue<Pending> queue_;
    QPointer<QWidget> toast_;
    Options current_;
    QString currentText_;
    QTimer* timer_;
};

}  // namespace vq
