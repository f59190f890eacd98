// The screen tests' line driver over a shown pane: each command's answer, and the
// widgets its texts list.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>

#include "pane_fixture.h"
#include "ui/chat/bubbles.h"
#include "ui/chat/rich_text.h"
#include "ui/chat/ui_driver.h"
#include "ui/theme_prefs.h"

using namespace vq;
using namespace vq::chat;
using namespace vq::chat::test;

namespace {

class UiDriverTest : public PaneTest {};

QString textOf(const QJsonArray& texts, const QString& name) {
    for (const QJsonValue& v : texts)
        if (v[QStringLiteral("name")].toString() == name)
            return v[QStringLiteral("text")].toString();
    return QStringLiteral("<absent>");
}

TEST_F(UiDriverTest, AnswersEachCommandOnOneLine) {
    // The theme is saved in the app folder: this test's own.
    qputenv("CORVANE_APP_DIR", dir.path().toUtf8());
    app::ChatThread t = chat(QStringLiteral("c1"), 3);
    t.messages.append(
        message(app::ChatRole::user, QStringLiteral("<b>x</b> from the driver"), now()));
    writeThread(t);
    start();

    UiDriver driver({});

    const QJsonArray texts =
        QJsonDocument::fromJson(driver.handle(QStringLiteral("texts")).toUtf8()).array();
    EXPECT_TRUE(textOf(texts, QStringLiteral("modeLabel")).startsWith(u"This computer's AI"));
    bool bubbleSeen = false;
    for (const QJsonValue& v : texts)
        bubbleSeen |= v[QStringLiteral("text")].toString().contains(u"<b>x</b> from the driver");
    EXPECT_TRUE(bubbleSeen) << "the newest bubble's text, as written";
    // Hidden widgets are not listed.
    EXPECT_EQ(textOf(texts, QStringLiteral("newMessagePill")), QStringLiteral("<absent>"));
    // A text box reads what it holds, line breaks and all (the composer's field, typed
    // into by a test).
    QPlainTextEdit box;
    box.setObjectName(QStringLiteral("typedBox"));
    box.setPlainText(QStringLiteral("draft one\ntwo"));
    box.show();
    const QJsonArray typed =
        QJsonDocument::fromJson(driver.handle(QStringLiteral("texts")).toUtf8()).array();
    EXPECT_EQ(textOf(typed, QStringLiteral("typedBox")), QStringLiteral("draft one\ntwo"));
    box.hide();

    const QWidget* bar = UiDriver::findVisible(QStringLiteral("modeBar"));
    ASSERT_TRUE(bar);
    const QPoint at = bar->mapToGlobal(QPoint(0, 0));
    const struct {
        QString line, answer;
    } cases[] = {
        {QStringLiteral("rect modeBar"), QStringLiteral("%1 %2 %3 %4")
                                             .arg(at.x())
                                             .arg(at.y())
                                             .arg(bar->width())
                                             .arg(bar->height())},
        {QStringLiteral("rect newMessagePill"),
         QStringLiteral("error: no visible widget named newMessagePill")},
        // Rooms and chats are picked in the sidebar's list, as a user does.
        {QStringLiteral("select c1"), QStringLiteral("error: unknown command select")},
        {QStringLiteral("theme sepia"),
         QStringLiteral("error: themes are light, dark and midnight")},
        {QStringLiteral("theme midnight"), QStringLiteral("ok")},
        {QStringLiteral("scroll up"), QStringLiteral("error: unknown command scroll")},
        {QStringLiteral("textrect no such words"),
         QStringLiteral("error: no visible message text holds no such words")},
    };
    for (const auto& c : cases) EXPECT_EQ(driver.handle(c.line), c.answer) << c.line.toStdString();

    // Words of a message: the middle of their rectangle lies on them (a click there).
    const QStringList r = driver.handle(QStringLiteral("textrect from the")).split(u' ');
    ASSERT_EQ(r.size(), 4) << r.join(u' ').toStdString();
    const QPoint middle(r[0].toInt() + r[2].toInt() / 2, r[1].toInt() + r[3].toInt() / 2);
    RichText* text = pane->messageItem(3)->bubble()->texts().first();
    const int from = static_cast<int>(text->plainText().indexOf(u"from the"));
    const int under = text->positionAt(text->mapFromGlobal(middle));
    EXPECT_GE(under, from);
    EXPECT_LE(under, from + 8);
    EXPECT_EQ(ThemePrefs::instance().value(), VqThemeChoice::midnight);
    ThemePrefs::instance().set(VqThemeChoice::light);
}

}  // namespace
