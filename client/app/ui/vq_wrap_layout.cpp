#include "ui/vq_wrap_layout.h"

#include <QWidget>

#include <algorithm>

namespace vq {

VqWrapLayout::VqWrapLayout(int spacing, int runSpacing, Qt::Alignment runAlignment, QWidget* parent)
    : QLayout(parent), spacing_(spacing), runSpacing_(runSpacing), runAlignment_(runAlignment) {
    setContentsMargins(0, 0, 0, 0);
}

VqWrapLayout::~VqWrapLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void VqWrapLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

QLayoutItem* VqWrapLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* VqWrapLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int VqWrapLayout::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

QSize VqWrapLayout::minimumSize() const {
    QSize size;
    for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize VqWrapLayout::sizeHint() const {
    int width = 0, height = 0, visible = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        width += hint.width() + (visible++ ? spacing_ : 0);
        height = std::max(height, hint.height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void VqWrapLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int VqWrapLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    struct Run {
        QList<QLayoutItem*> items;
        int width = 0, height = 0;
    };
    QList<Run> runs(1);
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        Run* run = &runs.last();
        const int needed =
            run->items.isEmpty() ? hint.width() : run->width + spacing_ + hint.width();
        if (!run->items.isEmpty() && needed > area.width()) {
            runs.append(Run{});
            run = &runs.last();
        }
        run->width += (run->items.isEmpty() ? 0 : spacing_) + hint.width();
        run->height = std::max(run->height, hint.height());
        run->items.append(item);
    }
    int y = area.top();
    for (int r = 0; r < runs.size(); ++r) {
        const Run& run = runs[r];
        if (run.items.isEmpty()) continue;
        if (r > 0) y += runSpacing_;
        if (apply) {
            int x = (runAlignment_ & Qt::AlignRight) ? area.right() + 1 - run.width : area.left();
            x = std::max(x, area.left());
            for (QLayoutItem* item : run.items) {
                const QSize hint = item->sizeHint();
                const int w = std::min(hint.width(), area.width());
                item->setGeometry(QRect(x, y + (run.height - hint.height()) / 2, w, hint.height()));
                x += w + spacing_;
            }
        }
        y += run.height;
    }
    const QMargins m = contentsMargins();
    return y - area.top() + m.top() + m.bottom();
}

}  // namespace vq
