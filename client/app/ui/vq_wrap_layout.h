#pragma once
// Lays items out in runs from left to right, wrapping to a new run when the next item
// does not fit; runs are aligned to the end (right) or the start.

#include <QLayout>
#include <QList>

namespace vq {

class VqWrapLayout : public QLayout {
  public:
    VqWrapLayout(int spacing, int runSpacing, Qt::Alignment runAlignment = Qt::AlignRight,
                 QWidget* parent = nullptr);
    ~VqWrapLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

  private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int spacing_;
    int runSpacing_;
    Qt::Alignment runAlignment_;
};

}  // namespace vq
