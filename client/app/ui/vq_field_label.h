#pragma once
// A text field's label, drawn the way the theme draws labelled fields: while the field
// is empty and not focused the label sits inside it, where the text will go; once the
// field is focused or holds text it floats onto the outline's top edge, small, and the
// outline opens a gap for it. The field's hint (its placeholder) shows only while the
// label floats, so the two never lie on top of each other.
//
//   auto* name = new QLineEdit;
//   name->setPlaceholderText(tr(kNameHint));
//   VqFieldLabel::attach(name, tr(kNameLabel));

#include <QPointer>
#include <QWidget>

class QLineEdit;

namespace vq {

class VqFieldLabel : public QWidget {
    Q_OBJECT
  public:
    // Labels `field` (replacing a label it already has) and takes its placeholder as the
    // hint. The label lives as long as the field.
    static VqFieldLabel* attach(QLineEdit* field, const QString& text);
    static VqFieldLabel* of(const QLineEdit* field);

    QString text() const { return text_; }
    void setText(const QString& text);
    QString hint() const { return hint_; }
    void setHint(const QString& hint);
    // Focused or filled: on the outline's top edge.
    bool isFloating() const;
    // Where the label is drawn now, in the field's coordinates.
    QRectF labelRect() const;

    // The room above the outline that the floating label takes, and its size.
    static constexpr qreal kTextSize = 13;
    static constexpr qreal kFloatScale = 0.75;
    static constexpr int kOutlineTop = 7;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    VqFieldLabel(QLineEdit* field, const QString& text);
    void sync();
    QFont font(bool floating) const;

    QPointer<QLineEdit> field_;
    QString text_;
    QString hint_;
    bool syncing_ = false;
};

}  // namespace vq
