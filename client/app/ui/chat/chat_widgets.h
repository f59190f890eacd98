#pragma once
// Small painted pieces of the chat pane: pills, chips, flat text buttons with an icon and
// the wrapping line of pills under an answer. Each paints itself from the active palette
// when it paints and names itself for screen readers.

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QList>
#include <QWidget>

#include <functional>

namespace vq::chat {

// A colour that follows the palette: asked for when painting.
using Ink = std::function<QColor()>;
Ink fixedInk(QColor c);

// Shows a child that its owner places by hand. A child shown before it was ever placed
// is first given the size it asks for, and a long text asked for its size is laid out
// whole at a width it never gets.
void showPlaced(QWidget* child);

// A rounded pill with one line of text.
class PillLabel : public QWidget {
    Q_OBJECT
  public:
    struct Look {
        QFont font;
        Ink ink;
        Ink fill;  // may be empty: no fill
        double radius = 6;
        QMargins padding{5, 1, 5, 1};
    };
    PillLabel(const QString& text, Look look, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString text_;
    Look look_;
};

// A chip that is a button only when it has an action: its border is the accent then.
class Chip : public QAbstractButton {
    Q_OBJECT
  public:
    Chip(const QString& text, const QFont& font, Ink ink, bool tappable, QWidget* parent = nullptr);
    bool tappable() const { return tappable_; }
    QColor borderColor() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    Ink ink_;
    bool tappable_;
    bool hovered_ = false;
};

// A flat button: an optional asset icon and a text, in one ink; an optional outline.
class TextButton : public QAbstractButton {
    Q_OBJECT
  public:
    struct Look {
        QFont font;
        Ink ink;
        QString icon;  // asset name, "" for none
        double iconSize = 14;
        QMargins padding{8, 4, 8, 4};
        double gap = 5;
        Ink outline;  // empty: none
        double radius = 8;
        Ink fill;              // empty: none
        QSize minimum;         // at least this size (a control's density sets it)
        bool centred = false;  // wider than its content: the content in the middle
    };
    TextButton(const QString& text, Look look, QWidget* parent = nullptr);
    void setLook(Look look);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    Look look_;
    bool hovered_ = false;
};

// Pills that wrap onto more lines (4 apart, lines 2 apart).
class PillWrap : public QWidget {
    Q_OBJECT
  public:
    explicit PillWrap(QWidget* parent = nullptr);
    void addPill(PillLabel* pill);
    int count() const { return static_cast<int>(pills_.size()); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    int place(int width, bool apply);
    QList<PillLabel*> pills_;
};

}  // namespace vq::chat
