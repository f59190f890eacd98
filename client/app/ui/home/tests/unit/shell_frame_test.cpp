#include <gtest/gtest.h>

#include <QMenu>

#include <QTemporaryDir>
#include <QTest>
#include <functional>

#include "core/app_texts.h"
#include "home_test_util.h"
#include "home_widget_util.h"
#include "i18n/tr.h"
#include "shell/home_shell.h"
#include "ui/home/content_pane.h"
#include "ui/home/home_drawer.h"
#include "ui/home/home_rail.h"
#include "ui/home/home_sections.h"
#include "ui/home/home_sidebar.h"
#include "ui/home/memory_home_backend.h"
#include "ui/home/room_list.h"
#include "ui/home/shell_nav.h"
#include "ui/live_marks.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "ui/vq_icon.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

using namespace vq;
using namespace vq::home;
using vq::app::HomeShell;
using vq::app::ShellNav;
using vq::home::test::chat;
using vq::home::test::room;

namespace {

class ShellFrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qputenv("CORVANE_APP_DIR", dir.path().toUtf8());
        setCurrentLang(AppLang::en);
        applyVqTheme(VqPalette::light());
        nav().reset();
        backend = std::make_shared<MemoryHomeBackend>();
        backend->state().deviceName = "studio-mac";
        backend->state().email = "kim@corp.com";
        backend->state().overlayAddress = "100.64.0.7";
        backend->state().tunnelActive = true;
    }
    void TearDown() override {
        shell.reset();
        nav().reset();
        qunsetenv("CORVANE_APP_DIR");
    }
    HomeShell* make(int width = 1280, int height = 760) {
        shell = std::make_unique<HomeShell>(backend, sections, navState, &time);
        shell->resize(width, height);
        SnackHost::install(shell.get());
        shell->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(shell.get()));
        return shell.get();
    }
    QWidget* headerChip() const { return shell->content()->memberChip(); }
    QTemporaryDir dir;
    app::ManualAppTime time{1'741'305'600'000};
    std::shared_ptr<MemoryHomeBackend> backend;
    std::shared_ptr<HomeSections> sections = std::make_shared<HomeSections>();
    // The navigation the shells of a test share, as one screen root's do.
    std::shared_ptr<ShellNav> navState = std::make_shared<ShellNav>();
    ShellNav& nav() { return *navState; }
    std::unique_ptr<HomeShell> shell;
};

TEST_F(ShellFrameTest, NarrowBelow600) {
    make(599);
    EXPECT_TRUE(shell->isNarrow());
    EXPECT_FALSE(shell->rail()->isVisibleTo(shell.get()));
    shell->resize(600, 760);
    ASSERT_TRUE(waitFor([&] { return !shell->isNarrow(); }));
    EXPECT_TRUE(shell->rail()->isVisibleTo(shell.get()));
    EXPECT_TRUE(shell->card()->isVisibleTo(shell.get()));
    shell->resize(599, 760);
    ASSERT_TRUE(waitFor([&] { return shell->isNarrow(); }));
    EXPECT_TRUE(shell->sidebar()->isNarrow());
}

// A new language or theme builds a new home page: it opens where the old one was.
TEST_F(ShellFrameTest, ARebuiltPageOpensWhereTheOldOneWas) {
    const struct {
        int width;
        std::function<void(HomeShell&)> go;
        MobileView view;
        int section;
    } cases[] = {
        {1280, [](HomeShell& s) { s.select(kSettings); }, MobileView::section, kSettings},
        {1280, [](HomeShell& s) { s.openConnect(); }, MobileView::connect, kSettings},
        {590, [](HomeShell& s) { s.goHome(); }, MobileView::chats, kSettings},
        {590, [](HomeShell& s) { s.select(kDevices); }, MobileView::section, kDevices},
    };
    for (const auto& c : cases) {
        make(c.width);
        c.go(*shell);
        shell.reset();
        make(c.width);
        EXPECT_EQ(shell->mobileView(), c.view);
        EXPECT_EQ(shell->section(), c.section);
        EXPECT_EQ(shell->landingShown(), c.view == MobileView::connect);
    }
}

TEST_F(ShellFrameTest, RestoreAtFirstGuideLaunch) {
    HomeThread guide = chat("guide_1");
    guide.guide = true;
    backend->state().threads = {guide};
    backend->state().currentId = "guide_1";
    backend->firstGuideLaunch = true;
    make();
    EXPECT_EQ(shell->section(), kMyAi);
    EXPECT_EQ(nav().section().value(), kMyAi);
    EXPECT_EQ(nav().listTab(), ListTab::chats);
    EXPECT_EQ(shell->mobileView(), MobileView::section);
    EXPECT_FALSE(nav().blankPane());
    EXPECT_TRUE(nav().restored);
}

TEST_F(ShellFrameTest, RestoreWaitsForACurrentThreadThenRunsOnce) {
    backend->state().threads = {room("r"), chat("c")};
    make();
    EXPECT_FALSE(nav().restored);
    EXPECT_TRUE(shell->landingShown());
    EXPECT_TRUE(shell->rail()->item("connect")->isHighlighted());

    backend->state().currentId = "r";
    backend->notify();
    EXPECT_TRUE(nav().restored);
    EXPECT_EQ(shell->section(), kProjects);
    EXPECT_EQ(nav().listTab(), ListTab::xiltalk);
    EXPECT_TRUE(nav().blankPane());
    EXPECT_TRUE(shell->content()->blankPane()->isVisibleTo(shell.get()));
    EXPECT_TRUE(shell->rail()->item("projects")->isHighlighted());

    // A rebuilt page keeps the state and does not restore again.
    shell.reset();
    backend->state().currentId = "c";
    make();
    EXPECT_EQ(shell->section(), kProjects);
    EXPECT_EQ(nav().listTab(), ListTab::xiltalk);
}

TEST_F(ShellFrameTest, RestoreToAChat) {
    backend->state().threads = {room("r"), chat("c")};
    backend->state().currentId = "c";
    make();
    EXPECT_EQ(shell->section(), kMyAi);
    EXPECT_EQ(nav().listTab(), ListTab::chats);
    EXPECT_TRUE(nav().blankPane());
}

TEST_F(ShellFrameTest, BlankPaneComesDown) {
    backend->state().threads = {room("a", {}, 200), room("b", {}, 100)};
    make();
    shell->onRailEntry("projects");
    EXPECT_TRUE(nav().blankPane());
    EXPECT_EQ(shell->content()->blankPane()->countLine(), "2 projects");
    shot(shell.get(), "shell-blank-projects", QSize(1280, 760));
    // Choosing a room lowers it.
    backend->selectThread("a");
    EXPECT_FALSE(nav().blankPane());

    shell->select(kProjects, true);
    EXPECT_TRUE(nav().blankPane());
    EXPECT_EQ(shell->content()->blankPane()->countLine(), "2 projects · Last project 「a」");
    // So does a section asked for elsewhere (a joined invitation, the settings...).
    nav().section().set(kBackup);
    EXPECT_FALSE(nav().blankPane());
    EXPECT_EQ(shell->section(), kBackup);
    EXPECT_TRUE(nav().userPicked);
    EXPECT_FALSE(shell->sidebarShown());
}

TEST_F(ShellFrameTest, GuideActionTwiceRunsOnce) {
    make();
    backend->requestGuideAction("xiltalk");
    backend->requestGuideAction("backup");
    ASSERT_TRUE(waitFor([&] { return shell->section() == kBackup; }));
    QTest::qWait(10);
    EXPECT_EQ(shell->guideActionsRun(), 1);

    HomeThread setup = chat(kAiSetupGuideId);
    setup.guide = true;
    backend->state().threads = {setup};
    backend->requestGuideAction("ai-setup");
    ASSERT_TRUE(waitFor([&] { return shell->section() == kMyAi; }));
    EXPECT_EQ(backend->state().currentId, kAiSetupGuideId);
    backend->requestGuideAction("chat-new");
    ASSERT_TRUE(waitFor([&] { return backend->newThreads == 1; }));
    EXPECT_EQ(shell->section(), kMyAi);
    backend->requestGuideAction("settings");
    ASSERT_TRUE(waitFor([&] { return shell->section() == kSettings; }));
}

TEST_F(ShellFrameTest, SoonEntriesDoNothing) {
    make();
    shell->select(kCloud);
    nav().setRailCollapsed(false);
    ASSERT_TRUE(waitFor([&] { return !shell->rail()->isAnimating(); }));
    const int logs = static_cast<int>(backend->logLines.size());
    for (const char* key : {"talk", "member"}) {
        RailItem* item = shell->rail()->item(key);
        ASSERT_NE(item, nullptr);
        QTest::mouseClick(item, Qt::LeftButton);
        EXPECT_EQ(shell->section(), kCloud);
        EXPECT_FALSE(shell->landingShown());
    }
    EXPECT_EQ(backend->logLines.size(), logs);
    QTest::mouseClick(shell->rail()->item("console"), Qt::LeftButton);
    ASSERT_EQ(backend->opened.size(), 1);
    EXPECT_EQ(backend->opened[0], QUrl("https://127.0.0.1:8443/console"));
    QTest::mouseClick(shell->rail()->item("connect"), Qt::LeftButton);
    EXPECT_TRUE(shell->landingShown());
    EXPECT_FALSE(shell->rail()->item("cloud")->isHighlighted());
}

// The rail's foot tells when peers were not updated (a server too slow, a device list too
// large or too long). Expanded it says it in the card; collapsed (the first-run default)
// a warning mark under the connection dot shows it, the notice in its tooltip, and goes
// when the notice does. Rendered in the real shell as the user meets it.
TEST_F(ShellFrameTest, TheCollapsedRailShowsTheFootsNotice) {
    nav().setRailCollapsed(true);
    make();
    ASSERT_TRUE(waitFor([&] { return !shell->rail()->isAnimating(); }));
    RailFoot* foot = shell->rail()->foot();
    QWidget* mark = foot->noticeMark();
    EXPECT_FALSE(mark->isVisibleTo(shell.get()));
    const QString slow = vq::tr(app::texts::serverTooSlow(QStringLiteral("20")));
    backend->state().notice = slow;
    backend->notify();
    ASSERT_TRUE(waitFor([&] { return mark->isVisibleTo(shell.get()); }));
    EXPECT_EQ(mark->toolTip(), slow);
    EXPECT_TRUE(foot->toolTip().endsWith(slow));
    // Under the dot, on its centre line, inside the collapsed rail and the foot.
    const QRect dot = foot->dot()->geometry();
    EXPECT_GE(mark->y(), dot.bottom());
    EXPECT_LE(std::abs(mark->geometry().center().x() - dot.center().x()), 1);
    EXPECT_TRUE(foot->rect().contains(mark->geometry()));
    EXPECT_LE(foot->mapTo(shell->rail(), mark->geometry().topRight()).x(), Rail::kCollapsed);
    shot(shell.get(), "home-rail-collapsed-notice-slow", QSize(1280, 760));

    // A click on the mark opens the rail: the card says it in words and the mark goes.
    QTest::mouseClick(mark, Qt::LeftButton, {}, mark->rect().center());
    EXPECT_FALSE(nav().railCollapsed());
    ASSERT_TRUE(waitFor([&] { return !shell->rail()->isAnimating(); }));
    EXPECT_FALSE(mark->isVisibleTo(shell.get()));
    shot(shell.get(), "home-rail-expanded-notice-slow", QSize(1280, 760));
    nav().setRailCollapsed(true);
    ASSERT_TRUE(waitFor([&] { return !shell->rail()->isAnimating(); }));
    EXPECT_TRUE(mark->isVisibleTo(shell.get()));

    backend->state().notice.clear();
    backend->notify();
    ASSERT_TRUE(waitFor([&] { return !mark->isVisibleTo(shell.get()); }));
}

TEST_F(ShellFrameTest, DrawerTapsAreLogged) {
    make(590);
    shell->openDrawer();
    EXPECT_TRUE(shell->drawer()->isOpen());
    shot(shell.get(), "shell-drawer", QSize(590, 760));
    backend->logLines.clear();
    QTest::mouseClick(shell->drawer()->item("devices"), Qt::LeftButton);
    EXPECT_FALSE(shell->drawer()->isOpen());
    EXPECT_EQ(shell->section(), kDevices);
    EXPECT_EQ(nav().drawerSelection(), DrawerSelection::devices);
    ASSERT_TRUE(waitFor([&] { return backend->logLines.size() == 3; }));
    const QString label = "Devices · Network";
    EXPECT_TRUE(backend->logLines[0].startsWith("§6bz-115 drawer tap " + label +
                                                " connected=true scaffold=true "
                                                "mobile=_MobileView.connect state="));
    EXPECT_TRUE(backend->logLines[0].endsWith(" mounted=true"));
    EXPECT_EQ(backend->logLines[1],
              "§6bz-115 drawer tap " + label + " done mobile=_MobileView.section section=0");
    EXPECT_TRUE(
        backend->logLines[2].startsWith("§6bz-115 drawer tap " + label + " after-frame state="));

    // Projects in the narrow frame: the list with the blank pane up.
    shell->openDrawer();
    QTest::mouseClick(shell->drawer()->item("projects"), Qt::LeftButton);
    EXPECT_EQ(shell->mobileView(), MobileView::chats);
    EXPECT_TRUE(nav().blankPane());
    EXPECT_EQ(nav().listTab(), ListTab::xiltalk);
    EXPECT_TRUE(shell->sidebarShown());
    // Soon entries are inert.
    ASSERT_TRUE(waitFor([&] { return backend->logLines.size() == 6; }));
    shell->openDrawer();
    const qsizetype before = backend->logLines.size();
    QTest::mouseClick(shell->drawer()->item("talk"), Qt::LeftButton);
    QTest::qWait(10);
    EXPECT_EQ(backend->logLines.size(), before);
    EXPECT_TRUE(shell->drawer()->isOpen());
}

TEST_F(ShellFrameTest, StartAndEndAreLogged) {
    make();
    EXPECT_TRUE(backend->logLines.first().startsWith("§6bz-115 HomeShell initState state="));
    EXPECT_EQ(backend->deepLinkTries, 1);
    shell.reset();
    EXPECT_TRUE(backend->logLines.last().startsWith("§6bz-115 HomeShell dispose state="));
}

// The six sections are built once and stay the same widgets whatever the frame shows.
TEST_F(ShellFrameTest, SectionsLiveAcrossSwitchesAndFrames) {
    int built = 0;
    sections->set(HomeSlot::cloud, [&built](SectionHost&) -> QWidget* {
        ++built;
        auto* w = new QWidget;
        w->setObjectName("CloudScreen");
        return w;
    });
    auto* dot = new LiveDot;
    sections->set(HomeSlot::backup, [dot](SectionHost&) -> QWidget* {
        auto* w = new QWidget;
        dot->setParent(w);
        dot->setOn(true);
        return w;
    });
    make();
    EXPECT_EQ(built, 1);
    QWidget* cloud = shell->content()->section(kCloud);
    EXPECT_EQ(cloud->objectName(), "CloudScreen");
    shell->select(kCloud);
    EXPECT_TRUE(cloud->isVisible());
    EXPECT_FALSE(dot->isAnimating());  // backup is not shown: its animations rest
    shell->select(kBackup);
    EXPECT_TRUE(dot->isAnimating());
    EXPECT_FALSE(cloud->isVisible());
    shell->resize(590, 760);
    ASSERT_TRUE(waitFor([&] { return shell->isNarrow(); }));
    EXPECT_EQ(shell->content()->section(kCloud), cloud);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(shell->content()->sections()->count(), kSectionCount);
}

TEST_F(ShellFrameTest, HeadersAndBackBar) {
    backend->state().threads = {room("r"), chat("c")};
    backend->state().currentId = "r";
    backend->state().threads[0].title = "Launch plan";
    make(590);
    shell->select(kProjects);
    EXPECT_TRUE(shell->content()->headerShown());
    EXPECT_EQ(shell->content()->headerTitle(), "Launch plan");
    shell->select(kMyAi);
    EXPECT_FALSE(shell->content()->headerShown());
    EXPECT_TRUE(shell->content()->backBarShown());
    shell->goHome();
    EXPECT_EQ(shell->mobileView(), MobileView::chats);
    shell->resize(1280, 760);
    ASSERT_TRUE(waitFor([&] { return !shell->isNarrow(); }));
    shell->select(kProjects);
    EXPECT_FALSE(shell->content()->headerShown());  // the rooms draw their own
    shell->select(kSettings);
    EXPECT_TRUE(shell->content()->headerShown());
    EXPECT_EQ(shell->content()->headerTitle(), "Settings");
}

// The narrow header names the current room and, for a project room, carries its member
// chip with the room's count; the wide frame leaves the header to the room itself.
TEST_F(ShellFrameTest, NarrowHeaderCarriesTheProjectRoomsMemberChip) {
    struct Case {
        const char* name;
        bool project;
        int count;
        int width;
        bool chip;
    };
    const Case cases[] = {
        {"project room, three members", true, 3, 420, true},
        {"project room, no count known", true, 0, 420, true},
        {"a room of one", false, 1, 420, false},
        {"project room, wide frame", true, 3, 1280, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        backend->state().threads = {room("r"), chat("c")};
        backend->state().threads[0].title = "Launch plan";
        backend->state().threads[0].projectRoom = k.project;
        backend->state().threads[0].memberCount = k.count;
        backend->state().currentId = "r";
        make(k.width);
        shell->select(kProjects);
        auto* chip = headerChip();
        ASSERT_TRUE(chip);
        EXPECT_EQ(chip->isVisibleTo(shell.get()), k.chip);
        if (k.chip) {
            EXPECT_EQ(chip->accessibleName(), QString::number(k.count));
        }
        shell.reset();
    }
    // A member joining shows on the chip at once; picking a chat's section hides it.
    backend->state().threads[0].projectRoom = true;
    backend->state().threads[0].memberCount = 2;
    make(420);
    shell->select(kProjects);
    auto* chip = headerChip();
    ASSERT_TRUE(chip->isVisibleTo(shell.get()));
    const int narrowWidth = chip->width();
    backend->state().threads[0].memberCount = 12;
    backend->notify();
    ASSERT_TRUE(waitFor([&] { return chip->accessibleName() == QStringLiteral("12"); }));
    EXPECT_GT(chip->width(), narrowWidth);
    vq::shot(shell.get(), QStringLiteral("shell-narrow-member-chip"));
    shell->select(kSettings);
    EXPECT_FALSE(chip->isVisibleTo(shell.get()));
}

TEST_F(ShellFrameTest, SidebarAddActions) {
    backend->state().threads = {room("r")};
    make();
    shell->onRailEntry("myAi");
    QTest::mouseClick(shell->sidebar()->addButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return backend->newThreads == 1; }));
    EXPECT_EQ(shell->section(), kMyAi);
    EXPECT_FALSE(nav().blankPane());
    shell->onRailEntry("projects");
    QMenu* menu = shell->sidebar()->addMenu();
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "New project");
    EXPECT_EQ(menu->actions()[1]->text(), "Join by code");
    menu->actions()[1]->trigger();
    QDialog* join = vq::home::test::waitDialog("JoinDialog");
    ASSERT_NE(join, nullptr);
    vq::home::test::buttonWithText(join, "Cancel")->click();
    ASSERT_TRUE(waitFor([&] { return !vq::home::test::openDialog("JoinDialog"); }));
    menu->actions()[0]->trigger();
    QDialog* create = vq::home::test::waitDialog("NewRoomDialog");
    ASSERT_NE(create, nullptr);
    create->reject();
}

}  // namespace
