// The rule log over a real "rule_audit.jsonl" in the chat folder of a real service, and
// the live marks' stop cross by keyboard and pointer.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "ai/rules/chat_rules.h"
#include "ai/turn/ai_turns.h"
#include "pane_fixture.h"
#include "ui/chat/live_ai.h"
#include "ui/chat/rule_audit_dialog.h"
#include "ui/chat/turn_pane_ai.h"
#include "ui/vq_label.h"

using namespace vq;
using namespace vq::chat;
using namespace vq::chat::test;

namespace {

class RuleLogTest : public PaneTest {
  protected:
    void writeLog(const QByteArray& lines) {
        QFile f(paneAi.auditPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(lines);
    }
    RuleAuditDialog* open() {
        auto* dialog = showRuleAuditDialog(pane, *backend);
        EXPECT_TRUE(vq::waitFor([&] { return !dialog->loading(); }));
        return dialog;
    }
    static QStringList headlines(RuleAuditDialog* d) {
        QStringList out;
        for (QWidget* row : d->rows())
            out << row->findChild<VqLabel*>(QStringLiteral("ruleLogHeadline"))->text();
        return out;
    }
    static QColor ink(QWidget* row) {
        return row->findChild<VqLabel*>(QStringLiteral("ruleLogHeadline"))->color();
    }
};

const QByteArray kLog =
    R"({"k":"ask","at":1700000000,"tool":"Bash","subject":"rm -rf build","title":"Delete","detected":"rm -rf"})"
    "\n"
    "not json at all\n"
    "\n"
    R"({"k":"answer","at":1700000010,"outcome":"denied","detected":"rm -rf"})"
    "\n"
    R"({"k":"deny","at":0,"tool":"Bash","subject":"git push","title":"Push","detected":"git push"})"
    "\n";

TEST_F(RuleLogTest, NewestFirstAndDeniedDrawnLikeDeny) {
    writeLog(kLog);
    writeThread(chat("c1", 2));
    start();
    RuleAuditDialog* d = open();
    ASSERT_TRUE(d->events());
    EXPECT_EQ(headlines(d),
              (QStringList{u8("코드가 막음 — Push (git push)"), u8("사용자 거부 — rm -rf"),
                           u8("승인 요청 — Delete (rm -rf)")}));
    const QList<QWidget*> rows = d->rows();
    EXPECT_EQ(ink(rows[0]), ink(rows[1]));
    EXPECT_EQ(ink(rows[0]), VqColors::dangerInk());
    EXPECT_EQ(ink(rows[2]), VqColors::noticeInk());
    // Time 0 shows no time; the subject line names the tool.
    EXPECT_EQ(rows[0]->findChild<VqLabel*>(QStringLiteral("ruleLogTime"))->text(), QString());
    EXPECT_EQ(rows[0]->findChild<VqLabel*>(QStringLiteral("ruleLogSubject"))->text(),
              u8("Bash: git push"));
    EXPECT_FALSE(d->hostOnlyNote()->isVisible());
    EXPECT_TRUE(d->radio(RuleEnforceMode::ask)->isEnabled());
    // The line that is no JSON is left out, and said once in the app's log.
    ASSERT_EQ(paneCore.lines.size(), 1);
    EXPECT_TRUE(paneCore.lines[0].startsWith(
        QStringLiteral("rule audit: 1 unreadable line(s) in ") + paneAi.auditPath))
        << paneCore.lines[0].toStdString();
    shot(window.get(), QStringLiteral("rule-log-list"));
}

TEST_F(RuleLogTest, ChoosingTheShownModeOrDecliningChangesNothing) {
    writeLog(kLog);
    start();
    RuleAuditDialog* d = open();
    ASSERT_EQ(d->shownMode(), RuleEnforceMode::ask);
    // The mode already shown: no question, no switch.
    QTest::mouseClick(d->radio(RuleEnforceMode::ask), Qt::LeftButton);
    EXPECT_FALSE(d->confirmation());
    EXPECT_TRUE(paneAi.switched.isEmpty());

    // Pass-all asks first; declining keeps the mode.
    QTest::mouseClick(d->radio(RuleEnforceMode::passAll), Qt::LeftButton);
    ASSERT_TRUE(d->confirmation());
    shot(window.get(), QStringLiteral("rule-log-confirm"));
    d->confirmation()->reject();
    settle();
    EXPECT_TRUE(paneAi.switched.isEmpty());
    EXPECT_EQ(d->shownMode(), RuleEnforceMode::ask);
    EXPECT_TRUE(d->radio(RuleEnforceMode::ask)->isChecked());

    // Accepting switches; the log then says pass-all and the radio follows.
    QTest::mouseClick(d->radio(RuleEnforceMode::passAll), Qt::LeftButton);
    ASSERT_TRUE(d->confirmation());
    d->confirmation()->accept();
    ASSERT_TRUE(vq::waitFor([&] { return !paneAi.switched.isEmpty() && !d->loading(); }));
    EXPECT_EQ(paneAi.switched, QList<RuleEnforceMode>{RuleEnforceMode::passAll});
    EXPECT_EQ(d->shownMode(), RuleEnforceMode::passAll);
    EXPECT_TRUE(d->radio(RuleEnforceMode::passAll)->isChecked());
    EXPECT_EQ(headlines(d).first(), u8("강제 없음(부탁만) — 사용자 설정: 정지 없이 모두 통과"));
}

TEST_F(RuleLogTest, AFailingSwitchKeepsTheOldMode) {
    writeLog(kLog);
    start();
    paneAi.failSwitch = true;
    RuleAuditDialog* d = open();
    QTest::mouseClick(d->radio(RuleEnforceMode::passAll), Qt::LeftButton);
    ASSERT_TRUE(d->confirmation());
    d->confirmation()->accept();
    ASSERT_TRUE(vq::waitFor([&] { return !paneAi.switched.isEmpty() && !d->loading(); }));
    EXPECT_EQ(d->shownMode(), RuleEnforceMode::ask);
    EXPECT_TRUE(d->radio(RuleEnforceMode::ask)->isChecked());
    EXPECT_FALSE(d->switching());
    EXPECT_TRUE(d->radio(RuleEnforceMode::ask)->isEnabled());
}

TEST_F(RuleLogTest, EmptyLogAndUnreadableLog) {
    start();
    RuleAuditDialog* d = open();
    ASSERT_TRUE(d->events());
    EXPECT_TRUE(d->events()->isEmpty());
    shot(window.get(), QStringLiteral("rule-log-empty"));
}

// The app's port: the mode is the rule gate's own, kept in "rule_enforce.json" and told
// by the audit log the gate writes.
TEST_F(RuleLogTest, TheModeIsTheRuleGatesOwn) {
    start();
    app::AiTurns turns(time, service->aiRooms(), nullptr);
    TurnPaneAi port(turns);
    auto gated = std::make_shared<ServicePaneBackend>(*service, paneCore, guides, &port);
    EXPECT_EQ(gated->ruleEnforceMode(), RuleEnforceMode::ask);
    ASSERT_TRUE(vq::test::qtRun(port.setRuleEnforceMode(RuleEnforceMode::passAll)));
    EXPECT_EQ(gated->ruleEnforceMode(), RuleEnforceMode::passAll);
    EXPECT_TRUE(gated->state().rulePassAll);

    auto* d = showRuleAuditDialog(pane, *gated);
    ASSERT_TRUE(vq::waitFor([&] { return !d->loading(); }));
    EXPECT_EQ(d->shownMode(), RuleEnforceMode::passAll);
    QTest::mouseClick(d->radio(RuleEnforceMode::ask), Qt::LeftButton);
    ASSERT_TRUE(vq::waitFor([&] { return gated->ruleEnforceMode() == RuleEnforceMode::ask; }));
    ASSERT_TRUE(vq::waitFor([&] { return !d->loading() && d->events(); }));
    EXPECT_EQ(d->shownMode(), RuleEnforceMode::ask);
    ASSERT_FALSE(headlines(d).isEmpty());
    EXPECT_TRUE(headlines(d).first().startsWith(u8("강제 켜짐")))
        << headlines(d).first().toStdString();
    // A gate started afresh over the same store reads the switched mode.
    EXPECT_EQ(app::ChatRules(time, service->aiRooms()).enforceMode(), app::RuleEnforceMode::ask);
    delete d;
}

TEST_F(RuleLogTest, ARemoteHostShowsTheModeButChangesItThereOnly) {
    QDir().mkpath(chatDir());
    QFile config(chatDir() + QStringLiteral("/chat_config.json"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(R"({"remoteHost":"127.0.0.1","remoteHostVid":7,"remoteHostName":"studio"})");
    config.close();
    writeLog(kLog);
    paneAi.mode = RuleEnforceMode::passAll;
    start();
    ASSERT_TRUE(backend->hasRemoteHost());
    auto* d = new RuleAuditDialog(pane, *backend);
    d->open();
    // The host cannot be reached here: the read fails and says so.
    ASSERT_TRUE(vq::waitFor([&] { return !d->loading(); }, 20000));
    EXPECT_TRUE(d->hostOnlyNote()->isVisible());
    EXPECT_FALSE(d->radio(RuleEnforceMode::ask)->isEnabled());
    EXPECT_FALSE(d->radio(RuleEnforceMode::passAll)->isEnabled());
    EXPECT_EQ(d->shownMode(), RuleEnforceMode::passAll);
    d->pick(RuleEnforceMode::ask);
    EXPECT_TRUE(paneAi.switched.isEmpty());
    EXPECT_FALSE(d->confirmation());
    shot(window.get(), QStringLiteral("rule-log-remote"));
}

TEST_F(PaneTest, TheStopCrossByKeyboardAndPointer) {
    QWidget host;
    auto* before = new QPushButton(QStringLiteral("before"), &host);
    auto* stop = new AiStopX(&host);
    stop->move(100, 0);
    int clicks = 0;
    QObject::connect(stop, &QAbstractButton::clicked, [&] { ++clicks; });
    host.resize(200, 40);
    host.show();
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    EXPECT_EQ(stop->accessibleName(), QStringLiteral("Stop AI response"));
    EXPECT_EQ(stop->toolTip(), QStringLiteral("Stop AI response"));
    EXPECT_FALSE(stop->highlighted());

    before->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(before, Qt::Key_Tab);
    ASSERT_TRUE(stop->hasFocus());
    EXPECT_TRUE(stop->highlighted());
    QTest::keyClick(stop, Qt::Key_Space);
    EXPECT_EQ(clicks, 1);
    before->setFocus(Qt::OtherFocusReason);
    EXPECT_FALSE(stop->highlighted());

    QEnterEvent enter(QPointF(7, 7), QPointF(107, 7), QPointF(107, 7));
    QCoreApplication::sendEvent(stop, &enter);
    EXPECT_TRUE(stop->highlighted());
    const QImage on = stop->grab().toImage();
    EXPECT_EQ(QColor(on.pixel(2, 7)).rgb(), kAiOrange.rgb());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(stop, &leave);
    EXPECT_FALSE(stop->highlighted());
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_EQ(clicks, 2);
}

TEST(LivePulse, FadesBetweenAQuarterAndFull) {
    EXPECT_DOUBLE_EQ(AiLivePulse::opacityAt(0), 0.25);
    EXPECT_DOUBLE_EQ(AiLivePulse::opacityAt(1100), 1.0);
    EXPECT_DOUBLE_EQ(AiLivePulse::opacityAt(550), 0.625);
    EXPECT_DOUBLE_EQ(AiLivePulse::opacityAt(2200), 0.25);
    EXPECT_DOUBLE_EQ(AiLivePulse::opacityAt(1650), 0.625);
}

}  // namespace
