// The application's start-up with the runner's own shell, against the real coord_dev_server
// and libmesh_core.so in the test's network namespace: the saved theme is in effect from
// the window's first page on, and the root page is built once.
#include <gtest/gtest.h>

#include <QFile>

#include "coord_fixture.h"
#include "core/app_state.h"
#include "core/session.h"
#include "root/app_services.h"
#include "root/startup.h"
#include "runner_shell.h"
#include "shell/home_shell.h"
#include "shell/login_screen.h"
#include "shell/main_window.h"
#include "ui/shot.h"
#include "ui/vq_theme.h"

namespace {

using vq::app::MainWindow;
using vq::test::qtRun;

// The runner's shell, noting how its window's first page looked and every page it built.
class NotingShell : public vq::runner::RunnerShell {
  public:
    explicit NotingShell(vq::app::ProgramRoot& root) : RunnerShell(root, std::nullopt) {}
    void initWindow() override {
        RunnerShell::initWindow();
        firstKey = window()->pageKey();
        firstBackground = vq::VqPalette::active().background;
        QObject::connect(window(), &MainWindow::pageBuilt,
                         [this](MainWindow::Page page) { built << page; });
    }
    QString firstKey;
    QRgb firstBackground = 0;
    QList<MainWindow::Page> built;
};

struct Case {
    const char* name;
    const char* prefs;  // "ui_theme_prefs.json", none when null
    bool session;
    QRgb background;  // of the palette the pages are drawn in
    const char* brightness;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class RunnerStart : public vq::test::AppDirFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(RunnerStart, SavedThemeFromTheFirstPageAndTheRootBuiltOnce) {
    const Case& c = GetParam();
    if (c.prefs) {
        QFile prefs(appDir + "/ui_theme_prefs.json");
        ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
        prefs.write(c.prefs);
    }
    if (c.session) {
        ASSERT_TRUE(vq::app::saveSession(
            {QString(64, 'e'), account("start@x.test"), 1, "owner", std::nullopt}));
    }

    vq::app::ProgramRoot root;
    NotingShell shell(root);
    const auto loggedIn = qtRun(vq::app::runMacosApp(shell, root));
    ASSERT_TRUE(loggedIn);
    EXPECT_EQ(*loggedIn, c.session);
    MainWindow* window = shell.window();
    ASSERT_NE(window, nullptr);

    // The window's very first page, built before the root was chosen, already in the
    // saved palette.
    EXPECT_TRUE(shell.firstKey.endsWith(QLatin1String("/") + c.brightness))
        << shell.firstKey.toStdString();
    EXPECT_EQ(shell.firstBackground, c.background);
    EXPECT_EQ(vq::VqPalette::active().background, c.background);
    EXPECT_TRUE(window->pageKey().endsWith(QLatin1String("/") + c.brightness));
    const MainWindow::Page rootPage = c.session ? MainWindow::Page::home : MainWindow::Page::login;
    EXPECT_EQ(window->page(), rootPage);
    if (c.session) {
        EXPECT_NE(qobject_cast<vq::app::HomeShell*>(window->currentPage()), nullptr);
        EXPECT_EQ(window->findChildren<vq::app::HomeShell*>().size(), 1);
    } else {
        EXPECT_NE(qobject_cast<vq::app::LoginScreen*>(window->currentPage()), nullptr);
    }
    // The home page, once: the settings view among its sections reads the theme again,
    // which changes nothing now.
    EXPECT_EQ(shell.built.count(MainWindow::Page::home), c.session ? 1 : 0);
    EXPECT_EQ(shell.built.last(), rootPage);
    EXPECT_EQ(window->currentPage()->palette().color(QPalette::Window).rgba(), c.background);
    vq::shot(window, QStringLiteral("runner-start-") + QString::fromLatin1(c.name));
    qtRun(root.services().state().settle());
}

const Case kCases[] = {
    {"midnight_signed_out", R"({"theme":"midnight"})", false, 0xFF0E1524, "dark"},
    {"midnight_signed_in", R"({"theme":"midnight"})", true, 0xFF0E1524, "dark"},
    {"dark_signed_in", R"({"theme":"dark"})", true, 0xFF17161F, "dark"},
    {"no_file_signed_in", nullptr, true, 0xFFF6F5F1, "light"},
    {"unknown_name_signed_out", R"({"theme":"sepia"})", false, 0xFFF6F5F1, "light"},
};

INSTANTIATE_TEST_SUITE_P(Themes, RunnerStart, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
