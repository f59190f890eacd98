#include "vq_accessible.h"

#include <QAbstractScrollArea>
#include <QScrollBar>

namespace vq {

VqScrollAreaAccessible::VqScrollAreaAccessible(QWidget* area)
    : QAccessibleWidget(area, QAccessible::Client) {}

QWidgetList VqScrollAreaAccessible::accessibleChildren() const {
    QWidgetList children;
    auto* area = qobject_cast<QAbstractScrollArea*>(widget());
    if (!area) return children;
    if (QWidget* viewport = area->viewport()) children.append(viewport);
    // A scroll bar lives in a container of its own, which is the accessible child.
    for (QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()}) {
        if (bar && bar->isVisible() && bar->parentWidget()) children.append(bar->parentWidget());
    }
    if (QWidget* corner = area->cornerWidget(); corner && corner->isVisible())
        children.append(corner);
    return children;
}

int VqScrollAreaAccessible::childCount() const {
    return int(accessibleChildren().size());
}

QAccessibleInterface* VqScrollAreaAccessible::child(int index) const {
    const QWidgetList children = accessibleChildren();
    if (index < 0 || index >= children.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(children.at(index));
}

int VqScrollAreaAccessible::indexOfChild(const QAccessibleInterface* child) const {
    if (!child || !child->object()) return -1;
    return int(accessibleChildren().indexOf(qobject_cast<QWidget*>(child->object())));
}

QAccessibleInterface* VqScrollAreaAccessible::childAt(int x, int y) const {
    for (QWidget* child : accessibleChildren()) {
        if (!child->isVisible()) continue;
        const QRect onScreen(child->mapToGlobal(QPoint(0, 0)), child->size());
        if (onScreen.contains(x, y)) return QAccessible::queryAccessibleInterface(child);
    }
    return nullptr;
}

namespace {

QAccessibleInterface* scrollAreaFactory(const QString& className, QObject* object) {
    // Asked for each class of an object's chain, most derived first, before Qt's own
    // factory: the item views and text editors are answered by Qt at their own class.
    if (className != QLatin1String("QScrollArea") &&
        className != QLatin1String("QAbstractScrollArea"))
        return nullptr;
    auto* area = qobject_cast<QAbstractScrollArea*>(object);
    return area ? new VqScrollAreaAccessible(area) : nullptr;
}

}  // namespace

void installAccessibleFixes() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(scrollAreaFactory);
}

}  // namespace vq
