#include "shell/main_window.h"

#include <QCloseEvent>
#include <QStackedWidget>
#include <QWidget>

#include "i18n/locale_controller.h"
#include "shell/home_shell.h"
#include "shell/login_screen.h"
#include "ui/home/memory_home_backend.h"
#include "ui/theme_prefs.h"
#include "ui/vq_theme.h"

namespace vq::app {

MainWindow::MainWindow(bool signedIn, LocaleController& locales, QWidget* parent)
    : QMainWindow(parent),
      locales_(locales),
      root_(new QStackedWidget),
      page_(signedIn ? Page::home : Page::login) {
    setWindowTitle(QStringLiteral("corvane"));
    setCentralWidget(root_);
    resize(1100, 720);
    setMinimumSize(480, 480);
    connect(&locales_, &LocaleController::changed, this, &MainWindow::rebuild);
    connect(&ThemePrefs::instance(), &ThemePrefs::changed, this, &MainWindow::rebuild);
    rebuild();
}

void MainWindow::setLoginFactory(std::function<LoginScreen*()> factory) {
    loginFactory_ = std::move(factory);
    if (page_ == Page::login) rebuild();
}

void MainWindow::setHomeFactory(std::function<QWidget*()> factory) {
    homeFactory_ = std::move(factory);
    if (page_ == Page::home) rebuild();
}

void MainWindow::showPage(Page page) {
    page_ = page;
    rebuild();
}

void MainWindow::rebuild() {
    const VqPalette& palette = ThemePrefs::instance().palette();
    applyVqTheme(palette);
    const AppLocale locale = locales_.current();
    syncLangFromLocale(locale);
    key_ = QStringLiteral("lang:") + LocaleController::encode(locale) + u'/' +
           (palette.isDark() ? QStringLiteral("dark") : QStringLiteral("light"));
    QWidget* page = nullptr;
    if (page_ == Page::home)
        page = homeFactory_ ? homeFactory_()
                            : new HomeShell(std::make_shared<home::MemoryHomeBackend>());
    else if (loginFactory_)
        page = loginFactory_();
    else
        page = new LoginScreen([](QString) -> QCoro::Task<> { co_return; }, {});
    page->setProperty("pageKey", key_);
    // The old page goes only after the new one is up, so the window never shows an
    // empty stack.
    QWidget* old = root_->currentWidget();
    root_->addWidget(page);
    root_->setCurrentWidget(page);
    if (old) {
        root_->removeWidget(old);
        old->deleteLater();
    }
    emit pageBuilt(page_);
}

QWidget* MainWindow::currentPage() const {
    return root_->currentWidget();
}

void MainWindow::bringForward() {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!preventClose_) {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    hide();
}

}  // namespace vq::app
