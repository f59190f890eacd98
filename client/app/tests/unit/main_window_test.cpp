#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "i18n/locale_controller.h"
#include "shell/home_shell.h"
#include "shell/login_screen.h"
#include "shell/main_window.h"
#include "ui/shot.h"
#include "ui/theme_prefs.h"

using namespace vq;
using namespace vq::app;

namespace {

TEST(MainWindowTest, ClosingHidesAndTheChosenPageSurvivesRebuilds) {
    QTemporaryDir dir;
    qputenv("CORVANE_APP_DIR", dir.path().toUtf8());
    LocaleController locales(dir.path());
    locales.set(LocaleController::parse("en"));
    ThemePrefs::instance().set(VqThemeChoice::light);

    MainWindow window(/*signedIn=*/true, locales);
    window.setPreventClose(true);
    window.bringForward();
    ASSERT_TRUE(waitFor([&] { return window.isVisible(); }));
    EXPECT_NE(window.findChild<HomeShell*>(), nullptr);
    EXPECT_EQ(window.pageKey(), "lang:en/light");

    EXPECT_FALSE(window.close());  // refused: the window only hides
    EXPECT_FALSE(window.isVisible());
    window.bringForward();
    EXPECT_TRUE(window.isVisible());

    const struct {
        const char* locale;
        VqThemeChoice theme;
        const char* key;
    } cases[] = {{"ko", VqThemeChoice::light, "lang:ko/light"},
                 {"zh_Hant", VqThemeChoice::midnight, "lang:zh_Hant/dark"},
                 {"ja", VqThemeChoice::dark, "lang:ja/dark"}};
    for (const auto& c : cases) {
        locales.set(LocaleController::parse(c.locale));
        ThemePrefs::instance().set(c.theme);
        EXPECT_EQ(window.pageKey(), c.key);
        EXPECT_EQ(window.page(), MainWindow::Page::home);
        EXPECT_NE(qobject_cast<HomeShell*>(window.currentPage()), nullptr);
        EXPECT_EQ(window.currentPage()->property("pageKey").toString(), c.key);
    }
    EXPECT_EQ(currentLang(), AppLang::ja);

    MainWindow signedOut(/*signedIn=*/false, locales);
    EXPECT_NE(qobject_cast<LoginScreen*>(signedOut.currentPage()), nullptr);
    locales.set(std::nullopt);
    ThemePrefs::instance().set(VqThemeChoice::light);
    qunsetenv("CORVANE_APP_DIR");
}

}  // namespace
