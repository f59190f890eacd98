#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>

#include <memory>

#include "ui/vq_accessible.h"

using namespace vq;

namespace {

class AccessibleTest : public ::testing::Test {
  protected:
    void SetUp() override { installAccessibleFixes(); }
};

}  // namespace

// A client counts a scroll area's children while its scroll bar shows, the list then
// shrinks and the bar hides, and the client asks for the child it counted last: Qt's own
// interface read past its list there (a crash under a screen reader); ours has none to give.
TEST_F(AccessibleTest, AScrollAreaAnswersAStaleIndexWithNoChild) {
    QScrollArea area;
    area.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area.setWidgetResizable(true);
    auto* content = new QLabel(QStringLiteral("rows"));
    content->setMinimumHeight(2000);
    area.setWidget(content);
    area.resize(300, 200);
    area.show();
    QApplication::processEvents();
    ASSERT_TRUE(area.verticalScrollBar()->isVisible());

    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&area);
    ASSERT_NE(iface, nullptr);
    EXPECT_NE(dynamic_cast<VqScrollAreaAccessible*>(iface), nullptr);
    EXPECT_EQ(iface->role(), QAccessible::Client);
    ASSERT_EQ(iface->childCount(), 2);  // the viewport, the vertical bar's container
    QAccessibleInterface* viewport = iface->child(0);
    ASSERT_NE(viewport, nullptr);
    EXPECT_EQ(viewport->object(), area.viewport());
    EXPECT_EQ(iface->indexOfChild(viewport), 0);
    QAccessibleInterface* bar = iface->child(1);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->object(), area.verticalScrollBar()->parentWidget());
    EXPECT_EQ(iface->indexOfChild(bar), 1);

    content->setMinimumHeight(10);
    area.resize(300, 400);
    QApplication::processEvents();
    ASSERT_FALSE(area.verticalScrollBar()->isVisible());
    EXPECT_EQ(iface->childCount(), 1);
    EXPECT_EQ(iface->child(1), nullptr);
    EXPECT_EQ(iface->child(7), nullptr);
    EXPECT_EQ(iface->child(-1), nullptr);
    EXPECT_EQ(iface->indexOfChild(nullptr), -1);
    // The viewport under a point of it; nothing outside the area.
    const QPoint inside = area.viewport()->mapToGlobal(QPoint(5, 5));
    QAccessibleInterface* at = iface->childAt(inside.x(), inside.y());
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->object(), area.viewport());
    const QPoint outside = area.mapToGlobal(QPoint(-50, -50));
    EXPECT_EQ(iface->childAt(outside.x(), outside.y()), nullptr);
}

// The item views and text editors keep Qt's own interfaces (their roles and text).
TEST_F(AccessibleTest, TextEditorsKeepQtsOwnInterface) {
    QTextEdit edit;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&edit);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(dynamic_cast<VqScrollAreaAccessible*>(iface), nullptr);
    EXPECT_EQ(iface->role(), QAccessible::EditableText);
}
