#pragma once
// The application's one window. Closing it only hides it: the app lives on in the tray
// and a later launch, the tray icon or the tray menu bring it back.
//
//   MainWindow window(session.has_value(), root.locales());   // login or home, once
//   window.bringForward();
//
// The page under the window is rebuilt when the language or the theme's brightness
// changes; which page (login or home) is kept.

#include <QMainWindow>
#include <QString>

#include <functional>

class QStackedWidget;

namespace vq {
class LocaleController;
}

namespace vq::app {

class LoginScreen;

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    enum class Page { login, home };
    // `locales`: the language its pages are built in (a change rebuilds them).
    MainWindow(bool signedIn, LocaleController& locales, QWidget* parent = nullptr);

    Page page() const { return page_; }
    void showPage(Page page);
    // Rebuilds the current page under the current language and brightness.
    void rebuild();
    // "lang:<locale key>/<light|dark>" of the page shown.
    QString pageKey() const { return key_; }
    // The page on the root stack.
    QWidget* currentPage() const;
    void bringForward();
    // From now on closing the window only hides it.
    void setPreventClose(bool prevent) { preventClose_ = prevent; }

    // Builds the login page; the runner sets it (its sign-in needs the app state).
    void setLoginFactory(std::function<LoginScreen*()> factory);
    // Builds the home page; the runner sets it (its backend is the app's services).
    // Without one, the home page runs on an empty in-memory backend.
    void setHomeFactory(std::function<QWidget*()> factory);

  signals:
    // A page was built and put on the root stack (the first page, a page switch, or a
    // rebuild for a new language or brightness).
    void pageBuilt(vq::app::MainWindow::Page page);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    LocaleController& locales_;
    QStackedWidget* root_;
    Page page_;
    bool preventClose_ = false;
    QString key_;
    std::function<LoginScreen*()> loginFactory_;
    std::function<QWidget*()> homeFactory_;
};

}  // namespace vq::app
