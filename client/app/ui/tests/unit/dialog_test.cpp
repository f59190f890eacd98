#include <gtest/gtest.h>

#include <coroutine>
#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "kit_test_util.h"
#include "qt_testutil.h"
#include "ui/dialog_wait.h"
#include "ui/shot.h"
#include "ui/vq_dialog.h"
#include "ui/vq_focus_ring.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"

using namespace vq;
using vq::test::colorNear;

namespace {

// A plain window for the dialog to cover, filled with one known colour.
class Host : public QWidget {
  public:
    explicit Host(QSize size = QSize(560, 420)) {
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, Qt::white);
        setPalette(pal);
        resize(size);
    }
};

QColor barrierOver(const QColor& under) {
    return compositeOver(QColor(0, 0, 0, 0x8A), under);
}

struct Opened {
    Host host;
    VqDialog* dialog;
    QImage image;
};

std::unique_ptr<Opened> open(VqDialogTone tone, int actions, bool dismissible,
                             const QString& name = QString()) {
    auto o = std::make_unique<Opened>();
    shot(&o->host, QString());
    o->dialog = new VqDialog(&o->host, tone);
    o->dialog->setDismissible(dismissible);
    o->dialog->setTitle(QStringLiteral("Delete “Design review”?"));
    o->dialog->setText(QStringLiteral("Its messages and files leave this device."));
    const QStringList names{QStringLiteral("Later"), QStringLiteral("Cancel"),
                            QStringLiteral("Delete")};
    for (int i = 3 - actions; i < 3; ++i) o->dialog->addAction(names[i], i);
    o->dialog->open();
    o->image = shot(&o->host, name);
    return o;
}

class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override { applyVqTheme(VqPalette::light()); }
    void TearDown() override { applyVqTheme(VqPalette::light()); }
};

}  // namespace

TEST_F(DialogTest, HeaderGradientAndMainActionTakeTheToneColours) {
    for (const VqPalette* palette : {&VqPalette::light(), &VqPalette::midnight()}) {
        applyVqTheme(*palette);
        const struct {
            VqDialogTone tone;
            QColor start, end, main;
        } tones[] = {
            {VqDialogTone::normal, VqColors::accent(), QColor(0x6B, 0x3F, 0xD1),
             VqColors::accent()},
            {VqDialogTone::danger, QColor(0xE5, 0x53, 0x4B), QColor(0xC4, 0x3C, 0x35),
             VqColors::danger()},
            {VqDialogTone::ai, QColor(0xFF, 0x98, 0x01), QColor(0xE0, 0x7C, 0x00),
             QColor(0xFF, 0x98, 0x01)},
        };
        for (const auto& t : tones) {
            SCOPED_TRACE(static_cast<int>(t.tone));
            auto o = open(t.tone, 3, true,
                          QStringLiteral("dialog-tone-%1-%2")
                              .arg(static_cast<int>(t.tone))
                              .arg(palette->isDark() ? "dark" : "light"));
            const QRect card = o->dialog->cardGeometry();
            const int y = card.top() + o->dialog->header()->height() / 2;
            EXPECT_TRUE(colorNear(o->image.pixelColor(card.left() + 1, y), t.start, 3));
            EXPECT_TRUE(colorNear(o->image.pixelColor(card.right() - 1, y), t.end, 3));

            const QList<QWidget*> actions = o->dialog->actions();
            ASSERT_EQ(actions.size(), 3);
            auto fillOf = [&](QWidget* w) {
                return o->image.pixelColor(w->mapTo(o->dialog, QPoint(4, w->height() / 2)));
            };
            EXPECT_TRUE(colorNear(fillOf(actions[2]), t.main, 2));
            // The other actions are transparent over the card's background.
            EXPECT_TRUE(colorNear(fillOf(actions[0]), VqColors::background(), 2));
            EXPECT_TRUE(colorNear(fillOf(actions[1]), VqColors::background(), 2));
        }
    }
}

TEST_F(DialogTest, BarrierShowsOutsideTheCardsRoundedCorner) {
    auto o = open(VqDialogTone::normal, 1, true, QStringLiteral("dialog-corner"));
    const QRect card = o->dialog->cardGeometry();
    EXPECT_LE(card.width(), 400);
    // Far from the card: the barrier over the white window.
    EXPECT_TRUE(colorNear(o->image.pixelColor(3, 3), barrierOver(Qt::white), 1));
    // The card's corner pixel lies outside radius 14: barrier (a touch of shadow), not header.
    const QColor corner = o->image.pixelColor(card.topLeft());
    EXPECT_TRUE(colorNear(corner, barrierOver(Qt::white), 8));
    // 14 in from both edges the header colour is solid.
    EXPECT_TRUE(
        colorNear(o->image.pixelColor(card.topLeft() + QPoint(14, 14)), VqColors::accent(), 4));
    // Along the top edge, just past the curve, the header reaches the very first row.
    EXPECT_TRUE(
        colorNear(o->image.pixelColor(card.left() + 20, card.top()), VqColors::accent(), 6));
    // The shadow falls below the card (offset 12): darker than the plain barrier there.
    const QColor below = o->image.pixelColor(card.center().x(), card.bottom() + 10);
    EXPECT_LT(below.lightness(), barrierOver(Qt::white).lightness() - 4);
}

TEST_F(DialogTest, CardStaysWithinInsetsAndMaxWidth) {
    Host narrow(QSize(300, 260));
    shot(&narrow, QString());
    VqDialog dialog(&narrow);
    dialog.setText(
        QStringLiteral("A long body text that has to wrap over several lines when the "
                       "window is narrow."));
    dialog.open();
    shot(&narrow, QString());
    const QRect card = dialog.cardGeometry();
    EXPECT_EQ(card.left(), VqDialog::kInsetX);
    EXPECT_EQ(card.width(), 300 - 2 * VqDialog::kInsetX);
    EXPECT_GE(card.top(), VqDialog::kInsetY);
    EXPECT_LE(card.bottom(), 260 - VqDialog::kInsetY);

    Host wide(QSize(900, 400));
    shot(&wide, QString());
    VqDialog wider(&wide, VqDialogTone::normal, 460);
    wider.open();
    shot(&wide, QString());
    EXPECT_EQ(wider.cardGeometry().width(), 460);
    EXPECT_EQ(wider.cardGeometry().center().x(), 450 - 1);
}

TEST_F(DialogTest, CloseButtonOnlyWhenDismissible) {
    auto closable = open(VqDialogTone::normal, 0, true);
    ASSERT_NE(closable->dialog->closeButton(), nullptr);
    EXPECT_EQ(closable->dialog->header()->layout()->contentsMargins().right(), 8);
    EXPECT_EQ(closable->dialog->closeButton()->size(), QSize(30, 30));
    // Without actions there is no actions row: the body's 6 below the text ends the card.
    EXPECT_TRUE(closable->dialog->actions().isEmpty());

    QSignalSpy finished(closable->dialog, &QDialog::finished);
    QTest::mouseClick(closable->dialog->closeButton(), Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);

    auto fixed = open(VqDialogTone::normal, 1, false);
    EXPECT_EQ(fixed->dialog->closeButton(), nullptr);
    EXPECT_EQ(fixed->dialog->header()->layout()->contentsMargins().right(), 20);
}

TEST_F(DialogTest, BarrierClickAndEscapeCloseOnlyWhenDismissible) {
    for (bool dismissible : {true, false}) {
        SCOPED_TRACE(dismissible);
        auto o = open(VqDialogTone::normal, 1, dismissible);
        QSignalSpy finished(o->dialog, &QDialog::finished);
        // A click on the card itself never closes.
        QTest::mouseClick(o->dialog, Qt::LeftButton, {}, o->dialog->cardGeometry().center());
        EXPECT_EQ(finished.count(), 0);
        QTest::keyClick(o->dialog, Qt::Key_Escape);
        EXPECT_EQ(finished.count(), dismissible ? 1 : 0);
        if (!dismissible) {
            QTest::mouseClick(o->dialog, Qt::LeftButton, {}, QPoint(5, 5));
            EXPECT_EQ(finished.count(), 0);
            EXPECT_TRUE(o->dialog->isVisible());
        }
    }
    auto o = open(VqDialogTone::normal, 1, true);
    QSignalSpy finished(o->dialog, &QDialog::finished);
    QTest::mouseClick(o->dialog, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);
}

TEST_F(DialogTest, ActionsCloseWithTheirResult) {
    auto o = open(VqDialogTone::danger, 3, true);
    QSignalSpy finished(o->dialog, &QDialog::finished);
    auto* main = qobject_cast<QPushButton*>(o->dialog->actions().last());
    ASSERT_NE(main, nullptr);
    QTest::mouseClick(main, Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), 2);
}

TEST_F(DialogTest, ActionsWrapIntoRunsAlignedToTheEnd) {
    Host host(QSize(330, 420));
    shot(&host, QString());
    VqDialog dialog(&host);
    for (const char* name : {"Not now", "Open the settings", "Keep it as it is", "Continue"})
        dialog.addAction(QString::fromLatin1(name));
    dialog.open();
    shot(&host, QStringLiteral("dialog-wrapped-actions"));
    const QList<QWidget*> actions = dialog.actions();
    const int rightEdge = actions.last()->mapTo(&dialog, QPoint(actions.last()->width(), 0)).x();
    EXPECT_EQ(rightEdge, dialog.cardGeometry().right() + 1 - 16);
    EXPECT_GT(actions.last()->y(), actions.first()->y());  // a second run
}

// An action held down with the mouse is its rounded rectangle and its label, nothing
// else: no focus frame around the label and no ring, also when the keyboard had moved
// the focus there before. Focus that comes from the keyboard shows the kit's ring in the accent
// colour, 2 outside the action; a press takes it away.
TEST_F(DialogTest, PressedActionsShowNoFrameAndKeyboardFocusShowsTheRing) {
    auto o = open(VqDialogTone::normal, 3, true);
    VqDialog* d = o->dialog;
    d->activateWindow();
    ASSERT_TRUE(waitFor([&] { return d->isActiveWindow(); }));
    // Where a widget of the dialog lies in the host's shot.
    auto placed = [&](const QWidget* w) {
        return QRect(w->mapToGlobal(QPoint(0, 0)) - o->host.mapToGlobal(QPoint(0, 0)), w->size());
    };
    for (int i : {1, 2}) {
        auto* action = qobject_cast<QPushButton*>(d->actions()[i]);
        ASSERT_NE(action, nullptr);
        SCOPED_TRACE(action->text().toStdString());
        VqFocusRing* ring = VqFocusRing::of(action);
        ASSERT_NE(ring, nullptr);
        for (int tabs = 0; tabs < 8 && !action->hasFocus(); ++tabs)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : d,
                            Qt::Key_Tab);
        ASSERT_TRUE(action->hasFocus());
        ASSERT_TRUE(waitFor([&] { return ring->isVisible(); }));
        QImage image = shot(&o->host, i == 1 ? QStringLiteral("dialog-action-keyboard-focus")
                                             : QStringLiteral("dialog-main-keyboard-focus"));
        QRect r = placed(action);
        // The ring's stroke: 3 and 4 outside the action's side, not touching it.
        EXPECT_TRUE(
            colorNear(image.pixelColor(r.left() - 3, r.center().y()), VqColors::accent(), 40));
        EXPECT_TRUE(
            colorNear(image.pixelColor(r.right() + 3, r.center().y()), VqColors::accent(), 40));
        EXPECT_TRUE(
            colorNear(image.pixelColor(r.left() - 1, r.center().y()), VqColors::background(), 2));

        QTest::mousePress(action, Qt::LeftButton, {}, action->rect().center());
        ASSERT_TRUE(action->isDown());
        EXPECT_FALSE(ring->isVisible());
        image = shot(&o->host, i == 1 ? QStringLiteral("dialog-action-pressed")
                                      : QStringLiteral("dialog-main-pressed"));
        r = placed(action);
        // Held down it looks as it does held down without the focus: the focus adds no
        // frame around the label.
        action->clearFocus();
        action->setDown(true);
        const QImage unfocused = shot(&o->host, QString());
        EXPECT_TRUE(image.copy(r) == unfocused.copy(r));
        // Let go outside: no click, the dialog stays.
        QTest::mouseRelease(action, Qt::LeftButton, {}, QPoint(-40, -40));
        ASSERT_FALSE(action->isDown());
        ASSERT_TRUE(d->isVisible());
    }
}

// An action the keyboard moved to takes Return and keypad Enter as it takes Space, and
// closes the dialog with its own result; a key with a modifier, a held key's repeat and a
// check box in the body press nothing.
TEST_F(DialogTest, AFocusedActionTakesReturnEnterAndSpace) {
    const struct {
        const char* name;
        int action;  // which of Later, Cancel, Delete the keyboard moves to
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        int want;  // the dialog's result; -1: it stays open
    } cases[] = {
        {"Return on the main action", 2, Qt::Key_Return, Qt::NoModifier, 2},
        {"keypad Enter on the main action", 2, Qt::Key_Enter, Qt::KeypadModifier, 2},
        {"Space on the main action", 2, Qt::Key_Space, Qt::NoModifier, 2},
        {"Return on the first action", 0, Qt::Key_Return, Qt::NoModifier, 0},
        {"Return on the middle action", 1, Qt::Key_Return, Qt::NoModifier, 1},
        {"Ctrl+Return presses nothing", 2, Qt::Key_Return, Qt::ControlModifier, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = open(VqDialogTone::normal, 3, true);
        VqDialog* d = o->dialog;
        d->activateWindow();
        ASSERT_TRUE(waitFor([&] { return d->isActiveWindow(); }));
        QSignalSpy finished(d, &QDialog::finished);
        auto* action = qobject_cast<QPushButton*>(d->actions()[c.action]);
        ASSERT_NE(action, nullptr);
        for (int tabs = 0; tabs < 8 && !action->hasFocus(); ++tabs)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : d,
                            Qt::Key_Tab);
        ASSERT_TRUE(action->hasFocus());
        QTest::keyClick(action, c.key, c.mods);
        if (c.want < 0) {
            QCoreApplication::processEvents();
            EXPECT_EQ(finished.count(), 0);
            EXPECT_TRUE(d->isVisible());
            continue;
        }
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished.at(0).at(0).toInt(), c.want);
    }

    // A held Return clicks once; a check box in the body is a choice, not an action.
    auto o = open(VqDialogTone::normal, 3, true);
    VqDialog* d = o->dialog;
    int clicks = 0;
    auto* main = qobject_cast<QPushButton*>(d->actions().last());
    QObject::connect(main, &QPushButton::clicked, [&] { ++clicks; });
    main->setFocus(Qt::TabFocusReason);
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(main, &repeat);
    EXPECT_EQ(clicks, 0);
    EXPECT_TRUE(d->isVisible());

    Host host;
    shot(&host, QString());
    VqDialog withChoice(&host);
    auto* box = new QCheckBox(QStringLiteral("Keep a copy"));
    withChoice.setContent(box);
    withChoice.addAction(QStringLiteral("Save"), QDialog::Accepted);
    withChoice.open();
    box->setFocus(Qt::TabFocusReason);
    QSignalSpy finished(&withChoice, &QDialog::finished);
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(finished.count(), 0);

    // A field that answers Return itself by turning into something else: the focus lands
    // on an action meanwhile, and that action is not pressed by the same key.
    VqDialog form(&host);
    auto* field = new QLineEdit;
    form.setContent(field);
    form.addAction(QStringLiteral("Hide"), QDialog::Rejected);
    form.open();
    form.activateWindow();
    ASSERT_TRUE(waitFor([&] { return form.isActiveWindow(); }));
    field->setFocus();
    int answered = 0;
    QObject::connect(field, &QLineEdit::returnPressed, [&] {
        ++answered;
        field->hide();
    });
    QSignalSpy formFinished(&form, &QDialog::finished);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(form.actions().first()->hasFocus());
    EXPECT_EQ(formFinished.count(), 0);
}

TEST_F(DialogTest, OutsideTextShowsAsWrittenNeverAsMarkup) {
    Host host;
    shot(&host, QString());
    VqDialog dialog(&host);
    const QString title = QStringLiteral("<img src=\"/etc/hostname\"><b>room</b>");
    dialog.setTitle(title);
    dialog.open();
    shot(&host, QString());
    const auto labels = dialog.findChildren<VqLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    const VqLabel* shown = labels.first();
    EXPECT_EQ(shown->text(), title);
    EXPECT_EQ(shown->textFormat(), Qt::PlainText);
}

// However a dialog ends, a coroutine waiting for it wakes with its result: a button,
// Escape, a dialog that deletes itself as it closes, one deleted while open, one gone
// with the window under it. The wake-up never passes through the dialog, which may be
// gone before the event loop delivers it.
TEST(DialogWait, TheWaitEndsHoweverTheDialogEnds) {
    const struct {
        const char* name;
        bool deleteOnClose;
        int want;
        std::function<void(VqDialog*, std::unique_ptr<QWidget>&)> end;
    } cases[] = {
        {"accepted", false, QDialog::Accepted, [](VqDialog* d, auto&) { d->accept(); }},
        {"an action's own result", false, 2, [](VqDialog* d, auto&) { d->done(2); }},
        {"Escape", false, QDialog::Rejected,
         [](VqDialog* d, auto&) { QTest::keyClick(d, Qt::Key_Escape); }},
        {"accepted, deleted on close", true, QDialog::Accepted,
         [](VqDialog* d, auto&) { d->accept(); }},
        {"rejected, deleted on close", true, QDialog::Rejected,
         [](VqDialog* d, auto&) { d->reject(); }},
        {"deleted while open", false, QDialog::Rejected, [](VqDialog* d, auto&) { delete d; }},
        {"gone with its window", true, QDialog::Rejected,
         [](VqDialog*, std::unique_ptr<QWidget>& host) { host.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_unique<QWidget>();
        host->resize(400, 300);
        host->show();
        auto* dialog = new VqDialog(host.get());
        dialog->addAction(QStringLiteral("Cancel"), QDialog::Rejected);
        dialog->addAction(QStringLiteral("OK"), QDialog::Accepted);
        if (c.deleteOnClose) dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
        std::optional<int> result;
        auto wait = [](VqDialog* d, std::optional<int>* out) -> QCoro::Task<> {
            *out = co_await dialogResult(d);
        }(dialog, &result);
        QCoreApplication::processEvents();
        EXPECT_FALSE(result);
        c.end(dialog, host);
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return result.has_value(); }));
        EXPECT_EQ(*result, c.want);
    }
}

// A coroutine whose frame the test holds, so that it can end it while it waits.
struct HeldCoroutine {
    struct promise_type {
        HeldCoroutine get_return_object() {
            return {std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

void runDeferredDeletes() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The relay that carries a dialog's result lives as long as the wait: it goes when the
// wait ends with the dialog, and also when the waiting coroutine is destroyed while the
// dialog is still open; the dialog's later end then resumes nothing.
TEST(DialogWait, TheRelayGoesWithTheWaitHoweverItEnds) {
    for (const bool destroyFirst : {false, true}) {
        SCOPED_TRACE(destroyFirst ? "coroutine destroyed first" : "dialog ended first");
        runDeferredDeletes();
        const int before = DialogRelay::alive();
        Host host;
        host.show();
        auto* dialog = new VqDialog(&host);
        dialog->addAction(QStringLiteral("OK"), QDialog::Accepted);
        dialog->open();
        std::optional<int> result;
        HeldCoroutine wait = [](VqDialog* d, std::optional<int>* out) -> HeldCoroutine {
            *out = co_await dialogResult(d);
        }(dialog, &result);
        EXPECT_EQ(DialogRelay::alive(), before + 1);
        if (destroyFirst) {
            wait.handle.destroy();
            runDeferredDeletes();
            EXPECT_EQ(DialogRelay::alive(), before);
            dialog->accept();
            runDeferredDeletes();
            EXPECT_FALSE(result);
        } else {
            dialog->accept();
            ASSERT_TRUE(vq::test::qtWaitFor([&] { return result.has_value(); }));
            EXPECT_EQ(*result, QDialog::Accepted);
            EXPECT_TRUE(wait.handle.done());
            wait.handle.destroy();
            runDeferredDeletes();
            EXPECT_EQ(DialogRelay::alive(), before);
        }
        delete dialog;
    }
}
