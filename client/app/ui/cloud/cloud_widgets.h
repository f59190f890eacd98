#pragma once
// Small pieces the cloud screens share: the bordered panel, the state badge, the status
// dot, account chips, flat text buttons, section headings whose text changes, and the
// page layout that puts two columns side by side from 900 pixels up.

#include <QAbstractButton>
#include <QColor>
#include <QFutureWatcher>
#include <QPointer>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>

#include "ui/vq_label.h"
#include "ui/vq_theme.h"

class QBoxLayout;
class QVBoxLayout;

namespace vq::app::cloud {

// A rounded, bordered box (padding 13) around a column of widgets.
class CloudPanel : public QWidget {
    Q_OBJECT
  public:
    explicit CloudPanel(QWidget* parent = nullptr);
    QVBoxLayout* body() const { return body_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QVBoxLayout* body_;
};

// A small pill: the colour at 12 % as fill, the text in the colour.
class CloudBadge : public QWidget {
    Q_OBJECT
  public:
    CloudBadge(const QString& text, VqColorRole role, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
    VqColorRole role_;
};

// A round dot of a colour role.
class StatusDot : public QWidget {
    Q_OBJECT
  public:
    explicit StatusDot(VqColorRole role, QWidget* parent = nullptr);
    void setRole(VqColorRole role);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    VqColorRole role_;
};

// A chip with a label and, when removable, a small "×" that emits removeClicked.
class AccountChip : public QWidget {
    Q_OBJECT
  public:
    AccountChip(const QString& label, bool removable, QWidget* parent = nullptr);
    QString label() const { return label_; }
    QAbstractButton* removeButton() const { return remove_; }

  signals:
    void removeClicked();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString label_;
    QAbstractButton* remove_ = nullptr;
};

// A flat button: its text in a colour role, underlined on hover.
class TextButton : public QAbstractButton {
    Q_OBJECT
  public:
    TextButton(const QString& text, VqColorRole role, double pixelSize = 12.5,
               QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    VqColorRole role_;
    double pixelSize_;
    bool hovered_ = false;
};

// An on/off switch (46 × 26 drawn at a scale).
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit ToggleSwitch(double scale = 1.0, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double scale_;
};

// Two columns side by side (with the given stretch factors), or one column with the
// first above the second; the page decides by its own width.
class ResponsiveColumns : public QWidget {
    Q_OBJECT
  public:
    ResponsiveColumns(QWidget* first, QWidget* second, int firstStretch, int secondStretch, int gap,
                      QWidget* parent = nullptr);
    bool sideBySide() const;
    void setSideBySide(bool wide);

  private:
    QBoxLayout* layout_;
    QWidget* first_;
    QWidget* second_;
    int firstStretch_, secondStretch_;
};

// After a block replaced its children: every layout from `widget` up to its window
// computes its sizes again (cached height-for-width answers included).
void relayoutUp(QWidget* widget);

// A text label in the body face.
VqLabel* bodyLabel(const QString& text, VqColorRole role, double size, int weight = 400,
                   bool wrap = false);

// Runs `work` on the thread pool and hands its result to `done` on the loop, only while
// `context` exists.
template <typename Work, typename Done>
void runThen(QObject* context, Work work, Done done) {
    using R = decltype(work());
    auto* watcher = new QFutureWatcher<R>(context);
    QObject::connect(watcher, &QFutureWatcher<R>::finished, context, [watcher, done] {
        done(watcher->result());
        watcher->deleteLater();
    });
    watcher->setFuture(QtConcurrent::run(std::move(work)));
}

}  // namespace vq::app::cloud
