#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <qcoro/qcorosignal.h>

#include "home_test_util.h"
#include "home_widget_util.h"
#include "i18n/tr.h"
#include "qt_gate.h"
#include "ui/home/join_dialog.h"
#include "ui/home/memory_home_backend.h"
#include "ui/home/new_room_dialog.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

using namespace vq;
using namespace vq::home;
using vq::home::test::room;

// A join that reports its first stages, then waits for the test to say how it ends.
class ScriptedJoin {
  public:
    explicit ScriptedJoin(MemoryHomeBackend& backend) : backend_(backend) {}
    QCoro::Task<> run(QString code, std::function<void(JoinStep)> step) {
        codes << code;
        step({JoinStage::code, {}, false, {}});
        step({JoinStage::code, QString(), true, {}});
        step({JoinStage::host, {}, false, {}});
        step({JoinStage::host, {}, false, QString("3/15")});
        const QString outcome = co_await gate.next();
        if (outcome.startsWith(u"fail")) throw std::runtime_error("This invite code has expired.");
        step({JoinStage::host, QString("Studio-Mac"), true, {}});
        step({JoinStage::connect, {}, false, QString("2/5")});
        step({JoinStage::connect, {}, true, {}});
        step({JoinStage::thread, QString("Team"), true, {}});
        step({JoinStage::bot, {}, true, {}});
        HomeThread t = room("joined");
        t.title = "Team";
        t.guest = true;
        backend_.state().threads.prepend(t);
        backend_.state().currentId = "joined";
        backend_.notify();
    }
    void end(const QString& outcome) { gate.open(outcome); }
    QStringList codes;
    vq::test::Gate gate;

  private:
    MemoryHomeBackend& backend_;
};

namespace {

class DialogsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setCurrentLang(AppLang::en);
        applyVqTheme(VqPalette::light());
        backend = std::make_shared<MemoryHomeBackend>();
        window.resize(560, 640);
        SnackHost::install(&window);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    NewRoomDialog* openNewRoom(std::optional<QString> parent, std::optional<QString> base) {
        askNewRoomDialog(&window, backend, std::move(parent), std::move(base));
        return vq::home::test::waitDialog<NewRoomDialog>("NewRoomDialog");
    }
    vq::home::test::FixedTimeZone tz{"UTC"};
    std::shared_ptr<MemoryHomeBackend> backend;
    QWidget window;
};

TEST_F(DialogsTest, NewRoomPathNoteAndConflict) {
    HomeThread plan = room("1699999999999_r1");
    plan.title = "Plan";
    HomeThread other = room("12_r2");
    other.title = "Notes";
    HomeThread meeting = room("12_r3");
    meeting.title = QString::fromUtf8("企画 会議");
    backend->state().threads = {plan, other, meeting, room("kid", "1699999999999_r1")};
    NewRoomDialog* dialog = openNewRoom(std::nullopt, QString("/home/me/Projects/"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QString());
    EXPECT_EQ(dialog->explanationText(),
              "The room folder is created under your projects folder with this name.");
    EXPECT_EQ(dialog->pathText(), "/home/me/Projects/(create without a name)");
    EXPECT_EQ(dialog->noteText(), "");

    const struct Case {
        const char* name;
        const char* path;
        const char* note;
        const char* conflict;
    } cases[] = {
        {"Launch", "/home/me/Projects/Launch", "", ""},
        {"Q3: plan / review?", "/home/me/Projects/Q3_plan_review",
         "Characters and spaces a folder name can't take become «_». The room name stays «Q3: "
         "plan / review?».",
         ""},
        {"  PLAN ", "/home/me/Projects/PLAN", "",
         "A room with this name already exists — Plan · 2023.11.14"},
        {"notes", "/home/me/Projects/notes", "", "A room with this name already exists — Notes"},
        {"kid", "/home/me/Projects/kid", "", ""},  // a sub-room is no sibling of a top room
        // Typed with the ideographic space: the same name as the sibling's, and a folder
        // name the service makes alike.
        {"企画\u3000会議", "/home/me/Projects/企画_会議",
         "Characters and spaces a folder name can't take become «_». The room name stays "
         "«企画\u3000会議».",
         "A room with this name already exists — 企画 会議"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialog->nameEdit()->setText(c.name);
        EXPECT_EQ(dialog->pathText(), c.path);
        EXPECT_EQ(dialog->noteText(), c.note);
        EXPECT_EQ(dialog->conflictText(), c.conflict);
        EXPECT_EQ(dialog->createButton()->isEnabled(), QString(c.conflict).isEmpty());
    }
    // 80 UTF-16 units end inside the emoji: the folder name stops before it.
    dialog->nameEdit()->setText(QString(79, u'a') + QString::fromUtf8("😀"));
    EXPECT_EQ(dialog->pathText(), "/home/me/Projects/" + QString(79, u'a'));
    dialog->nameEdit()->setText("Plan");
    shot(&window, "new-room-conflict", QSize(560, 640));
    QTest::keyClick(dialog->nameEdit(), Qt::Key_Return);  // refused while it collides
    EXPECT_TRUE(dialog->isVisible());
    dialog->nameEdit()->setText("Q3: plan / review?");
    shot(&window, "new-room-note", QSize(560, 640));
    dialog->createButton()->click();
    ASSERT_TRUE(waitFor([&] { return !vq::home::test::openDialog("NewRoomDialog"); }));
}

TEST_F(DialogsTest, SubRoomDialog) {
    NewRoomDialog* dialog = openNewRoom(QString("p"), QString("/rooms/Parent"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->offersOwnFolder());
    EXPECT_EQ(dialog->explanationText(),
              "The sub-room folder is created under the parent room folder with this name.");
    dialog->nameEdit()->setText("Child");
    EXPECT_EQ(dialog->pathText(), "/rooms/Parent/Child");
    dialog->reject();
}

TEST_F(DialogsTest, KoreanFolderNames) {
    setCurrentLang(AppLang::ko);
    NewRoomDialog* dialog = openNewRoom(std::nullopt, QString("/r"));
    ASSERT_NE(dialog, nullptr);
    dialog->nameEdit()->setText("  ");
    EXPECT_EQ(dialog->pathText(), "/r/(이름 없이 만들기)");
    dialog->nameEdit()->setText("기획 / 회의");
    EXPECT_EQ(dialog->pathText(), "/r/기획_회의");
    EXPECT_EQ(dialog->noteText(),
              "폴더 이름에 쓸 수 없는 글자·공백은 «_»로 바뀝니다. 방 이름은 그대로 «기획 / 회의» "
              "입니다.");
    shot(&window, "new-room-korean", QSize(560, 640));
    dialog->reject();
    setCurrentLang(AppLang::en);
}

// No projects folder and no folder picked: the dialog explains, the room is made without
// a folder, and the 6-second toast says how to attach one.
TEST_F(DialogsTest, CreateWithoutAFolder) {
    bool shown = false;
    createRoom(&window, backend, [&] { shown = true; });
    NewRoomDialog* dialog = vq::home::test::waitDialog<NewRoomDialog>("NewRoomDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->explanationText(),
              "The projects folder isn't set yet, so it is created without a working folder. "
              "You can attach one later from the room.");
    EXPECT_EQ(dialog->pathText(), "");
    shot(&window, "new-room-no-root", QSize(560, 640));
    dialog->createButton()->click();
    ASSERT_TRUE(waitFor([&] { return shown; }));
    ASSERT_EQ(backend->newRooms.size(), 1);
    EXPECT_FALSE(backend->newRooms[0].name.has_value());
    EXPECT_FALSE(backend->newRooms[0].folder.has_value());
    EXPECT_EQ(backend->attachCalls, 0);
    EXPECT_TRUE(vq::home::test::waitSnack(
        &window,
        "Created the room without a working folder. On the host PC, open this room in My "
        "Projects and use \"Set a working folder\" — files and outputs then accumulate there, "
        "and existing content is moved over."));
}

TEST_F(DialogsTest, OwnFolderOnlyOffHostAndNeverSentByAClient) {
    QTemporaryDir root, own;
    backend->root = root.path() + "/Projects";
    backend->pickedFolder = "  " + own.path() + "  ";
    bool shown = false;
    createRoom(&window, backend, [&] { shown = true; });
    NewRoomDialog* dialog = vq::home::test::waitDialog<NewRoomDialog>("NewRoomDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(QDir(root.path() + "/Projects").exists());  // the root is made when missing
    EXPECT_EQ(backend->attachCalls, 1);
    ASSERT_TRUE(dialog->offersOwnFolder());
    dialog->ownFolderToggle()->click();
    dialog->pickFolder();
    EXPECT_EQ(dialog->pickedFolder(), own.path());
    dialog->nameEdit()->setText("Site");
    EXPECT_EQ(dialog->pathText(), own.path() + "/Site");
    shot(&window, "new-room-own-folder", QSize(560, 720));
    dialog->createButton()->click();
    ASSERT_TRUE(waitFor([&] { return shown; }));
    EXPECT_EQ(backend->newRooms.last().folder, own.path());
    EXPECT_EQ(backend->newRooms.last().name, "Site");

    // A client: no own-folder row, no root, and no folder ever sent.
    backend->state().isClient = true;
    shown = false;
    createRoom(&window, backend, [&] { shown = true; });
    dialog = vq::home::test::waitDialog<NewRoomDialog>("NewRoomDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->offersOwnFolder());
    dialog->nameEdit()->setText("Remote");
    dialog->createButton()->click();
    ASSERT_TRUE(waitFor([&] { return shown; }));
    EXPECT_FALSE(backend->newRooms.last().folder.has_value());
}

// The own-folder picker is opened over the new-room dialog, not run in a loop of its own:
// a folder picked shows at once; a dialog closed while its picker is open takes the
// picker with it, and nothing is set or made afterwards.
TEST_F(DialogsTest, TheOwnFolderPickerGoesWithTheDialog) {
    QTemporaryDir root, own;
    backend->root = root.path() + "/Projects";
    backend->realPicker = true;
    bool shown = false;
    QCoro::Task<> flow = createRoom(&window, backend, [&] { shown = true; });
    QPointer<NewRoomDialog> dialog = vq::home::test::waitDialog<NewRoomDialog>("NewRoomDialog");
    ASSERT_TRUE(dialog);
    dialog->ownFolderToggle()->click();
    auto openPicker = [&](QCoro::Task<>& task, QPointer<QFileDialog>& picker) {
        task = dialog->pickFolder();
        ASSERT_TRUE(waitFor([&] {
            picker = window.findChild<QFileDialog*>("FolderPicker");
            return picker && picker->isVisible();
        }));
        EXPECT_FALSE(task.isReady()) << "the dialog waits on the app's loop";
    };

    QCoro::Task<> pick;
    QPointer<QFileDialog> picker;
    openPicker(pick, picker);
    picker->setDirectory(own.path());
    static_cast<QDialog*>(picker.data())->accept();  // as its accept button does
    ASSERT_TRUE(waitFor([&] { return pick.isReady(); }));
    EXPECT_EQ(dialog->pickedFolder(), own.path());
    EXPECT_TRUE(waitFor([&] { return !picker; })) << "the picker is deleted";

    openPicker(pick, picker);
    dialog->reject();  // it deletes itself on close
    ASSERT_TRUE(waitFor([&] { return !dialog && !picker; }));
    ASSERT_TRUE(waitFor([&] { return pick.isReady() && flow.isReady(); }));
    EXPECT_FALSE(shown);
    EXPECT_TRUE(backend->newRooms.isEmpty());
}

// Keys as a user types them: the name, then Tab until an action holds the focus (the
// kit's ring) and Return or keypad Enter presses it; Return in the name field creates as
// "Create" does, and is refused while the name collides.
TEST_F(DialogsTest, ReturnPressesTheFocusedActionAndTheNameFieldCreates) {
    HomeThread plan = room("1699999999999_r1");
    plan.title = "Plan";
    backend->state().threads = {plan};
    const struct {
        const char* name;
        const char* typed;
        const char* focus;  // the action Tab moves to; "" keeps the name field
        Qt::Key key;
        bool created;
    } cases[] = {
        // Each creates a room of its own name (a second "Site" would collide).
        {"Return on Create", "Site", "Create", Qt::Key_Return, true},
        {"keypad Enter on Create", "Launch", "Create", Qt::Key_Enter, true},
        {"Return on Cancel", "Notes", "Cancel", Qt::Key_Return, false},
        {"Return in the name field", "Review", "", Qt::Key_Return, true},
        {"Return in a colliding name", "plan", "", Qt::Key_Return, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = backend->newRooms.size();
        bool finished = false;
        // Named: the coroutine's frame reads `finished` through the closure.
        auto body = [&]() -> QCoro::Task<> {
            co_await createRoom(&window, backend, {});
            finished = true;
        };
        auto flow = body();
        QPointer<NewRoomDialog> dialog = vq::home::test::waitDialog<NewRoomDialog>("NewRoomDialog");
        ASSERT_TRUE(dialog);
        dialog->activateWindow();
        ASSERT_TRUE(waitFor([&] { return dialog->isActiveWindow(); }));
        ASSERT_TRUE(dialog->nameEdit()->hasFocus());
        QTest::keyClicks(dialog->nameEdit(), QString::fromUtf8(c.typed));
        QWidget* target = dialog->nameEdit();
        if (*c.focus) {
            QPushButton* action = nullptr;
            for (QWidget* a : dialog->actions())
                if (auto* b = qobject_cast<QPushButton*>(a); b && b->text() == c.focus) action = b;
            ASSERT_NE(action, nullptr);
            for (int tabs = 0; tabs < 10 && !action->hasFocus(); ++tabs)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            ASSERT_TRUE(action->hasFocus());
            target = action;
        }
        QTest::keyClick(target, c.key,
                        c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        if (c.created) {
            ASSERT_TRUE(waitFor([&] { return finished; }));
            ASSERT_EQ(backend->newRooms.size(), before + 1);
            EXPECT_EQ(backend->newRooms.last().name, QString::fromUtf8(c.typed));
        } else if (QString::fromUtf8(c.focus) == "Cancel") {
            ASSERT_TRUE(waitFor([&] { return finished; }));
            EXPECT_EQ(backend->newRooms.size(), before);
        } else {
            QCoreApplication::processEvents();
            EXPECT_TRUE(dialog && dialog->isVisible());
            EXPECT_EQ(backend->newRooms.size(), before);
            dialog->reject();
            ASSERT_TRUE(waitFor([&] { return finished; }));
        }
    }
}

class JoinTest : public DialogsTest {
  protected:
    void SetUp() override {
        DialogsTest::SetUp();
        scriptHolder = std::make_unique<ScriptedJoin>(*backend);
        backend->joinScript = [this](QString code, std::function<void(JoinStep)> step) {
            return script().run(code, step);
        };
    }
    JoinFlow* open() {
        auto* flow = new JoinFlow(&window, backend, time, [this] { ++projectsShown; });
        flow->open();
        return flow;
    }
    app::ManualAppTime time;
    ScriptedJoin& script() { return *scriptHolder; }
    std::unique_ptr<ScriptedJoin> scriptHolder;
    int projectsShown = 0;
};

TEST_F(JoinTest, StagesRetriesAndTheSlowHint) {
    JoinFlow* flow = open();
    JoinDialog* dialog = flow->dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->codeEdit()->isVisibleTo(dialog));
    shot(&window, "join-idle", QSize(560, 640));

    // An empty code does nothing.
    dialog->codeEdit()->setText("   ");
    dialog->joinButton()->click();
    EXPECT_TRUE(script().codes.isEmpty());
    EXPECT_FALSE(flow->running());

    dialog->codeEdit()->setText(" 12345678 ");
    QTest::keyClick(dialog->codeEdit(), Qt::Key_Return);
    EXPECT_EQ(script().codes, QStringList{"12345678"});
    EXPECT_TRUE(flow->running());
    EXPECT_TRUE(dialog->hideButton()->isVisibleTo(dialog));
    EXPECT_FALSE(dialog->joinButton()->isVisibleTo(dialog));
    time.advance(1300);
    QList<JoinFlow::StageView> stages = flow->stages();
    EXPECT_EQ(stages[0].state, JoinFlow::StageView::finished);
    EXPECT_EQ(stages[1].state, JoinFlow::StageView::current);
    EXPECT_EQ(stages[1].label, "Waiting for access to propagate (3/15)");
    EXPECT_EQ(stages[1].ms, 1300);
    EXPECT_EQ(stages[2].state, JoinFlow::StageView::pending);
    EXPECT_EQ(stages[2].label, "Connecting to the host");
    EXPECT_FALSE(dialog->showsSlowHint());
    time.advance(3700);
    EXPECT_TRUE(dialog->showsSlowHint());  // 5 s into the join
    shot(&window, "join-running", QSize(560, 640));

    EXPECT_EQ(joinStageLabel(JoinStage::connect, true, QString("2/5")),
              "Opening the path · retry 2/5");
    EXPECT_EQ(joinStageLabel(JoinStage::bot, false, QString("2/5")),
              "Registering this device as the room AI");
    setCurrentLang(AppLang::ko);
    EXPECT_EQ(joinStageLabel(JoinStage::host, true, QString("3/15")), "접근 권한 전파 대기 (3/15)");
    EXPECT_EQ(joinStageLabel(JoinStage::thread, true, QString("1/5")),
              "경로를 여는 중 · 재시도 1/5");
    EXPECT_EQ(secondsText(1250), "1.3초");
    setCurrentLang(AppLang::en);

    script().end("ok");
    ASSERT_TRUE(waitFor([&] { return projectsShown == 1; }));
    EXPECT_TRUE(vq::home::test::waitSnack(&window, "Joined \"Team\" · 5.0s"));
}

TEST_F(JoinTest, FailureStaysInTheDialogAndCanBeTriedAgain) {
    JoinFlow* flow = open();
    JoinDialog* dialog = flow->dialog();
    dialog->codeEdit()->setText("87654321");
    dialog->joinButton()->click();
    script().end("fail");
    ASSERT_TRUE(waitFor([&] { return !flow->running(); }));
    EXPECT_EQ(dialog->errorText(), "This invite code has expired.");
    EXPECT_EQ(flow->stages()[1].state, JoinFlow::StageView::failed);
    EXPECT_EQ(dialog->cancelButton()->text(), "Close");
    EXPECT_EQ(dialog->joinButton()->text(), "Try again");
    EXPECT_EQ(projectsShown, 0);
    shot(&window, "join-failed", QSize(560, 640));

    dialog->joinButton()->click();
    EXPECT_EQ(script().codes.size(), 2);
    EXPECT_TRUE(dialog->errorText().isEmpty());
    script().end("ok");
    ASSERT_TRUE(waitFor([&] { return projectsShown == 1; }));
}

// Hide closes the dialog; the join goes on and its success is still announced.
TEST_F(JoinTest, HiddenJoinStillAnnouncesSuccess) {
    backend->joinWarning = "Only the host can see this room's members.";
    JoinFlow* flow = open();
    QPointer<JoinFlow> alive(flow);
    flow->dialog()->codeEdit()->setText("11112222");
    flow->dialog()->joinButton()->click();
    flow->dialog()->hideButton()->click();
    ASSERT_TRUE(waitFor([&] { return !vq::home::test::openDialog("JoinDialog"); }));
    EXPECT_TRUE(alive);  // the join outlives its dialog
    script().end("ok");
    ASSERT_TRUE(waitFor([&] { return projectsShown == 1; }));
    EXPECT_TRUE(vq::home::test::waitSnack(&window, "Only the host can see this room's members."));
    EXPECT_EQ(SnackHost::of(&window)->currentToast() != nullptr, true);
    ASSERT_TRUE(waitFor([&] { return !alive; }));
}

TEST_F(JoinTest, HiddenJoinFailureShowsNothing) {
    JoinFlow* flow = open();
    QPointer<JoinFlow> alive(flow);
    flow->dialog()->codeEdit()->setText("11112222");
    flow->dialog()->joinButton()->click();
    flow->dialog()->hideButton()->click();
    script().end("fail");
    ASSERT_TRUE(waitFor([&] { return !alive; }));
    EXPECT_EQ(vq::home::test::openDialog("JoinDialog"), nullptr);
    EXPECT_EQ(projectsShown, 0);
}

}  // namespace
