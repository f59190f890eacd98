// The screen tests' line driver over a shown pane: each command's answer, and the
// widgets its texts list.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "pane_fixture.h"
#include "room_host/attach_gate.h"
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
    };
    for (const auto& c : cases) EXPECT_EQ(driver.handle(c.line), c.answer) << c.line.toStdString();
    EXPECT_EQ(ThemePrefs::instance().value(), VqThemeChoice::midnight);
    ThemePrefs::instance().set(VqThemeChoice::light);
}

TEST_F(UiDriverTest, AsksTheUploadGateAsItsRoutesDo) {
    app::AttachGate& gate = app::AttachGate::instance();
    gate.reset();
    gate.setFreeSpaceProbe(
        [](QString) -> QCoro::Task<std::optional<qint64>> { co_return 1LL << 40; });
    UiDriver driver({});
    const struct {
        QString line, answer;
    } cases[] = {
        {QStringLiteral("upload-ask 12"),
         QStringLiteral("error: upload-ask BYTES ROOM SENDER NAME")},
        {QStringLiteral("upload-ask -1 Shared G g.bin"),
         QStringLiteral("error: upload-ask BYTES ROOM SENDER NAME")},
        // Small: the gate finds no reason and nothing is asked.
        {QStringLiteral("upload-ask 1024 Shared G small.bin"), QStringLiteral("ok")},
        {QStringLiteral("upload-ask 157286400 Shared G-laptop big.bin"), QStringLiteral("ok")},
        {QStringLiteral("upload-ask 157286400 Shared G-laptop other.bin"), QStringLiteral("ok")},
    };
    for (const auto& c : cases) EXPECT_EQ(driver.handle(c.line), c.answer) << c.line.toStdString();
    ASSERT_TRUE(vq::waitFor([&] { return gate.pending().size() == 2; }));
    const app::AttachApprovalRequest first = gate.pending().first();
    EXPECT_EQ(first.senderLabel, QStringLiteral("G-laptop"));
    EXPECT_EQ(first.roomTitle, QStringLiteral("Shared"));
    EXPECT_EQ(first.fileName, QStringLiteral("big.bin"));
    EXPECT_EQ(first.reasons, QList<app::AttachGateReason>{app::AttachGateReason::size});
    EXPECT_EQ(driver.handle(QStringLiteral("uploads")), QStringLiteral("allowed waiting waiting"));
    gate.decide(first.id, true);
    gate.decideAll(false);
    ASSERT_TRUE(vq::waitFor(
        [&] { return driver.handle(QStringLiteral("uploads")) == u"allowed allowed refused"; }));
    gate.reset();
}

}  // namespace
