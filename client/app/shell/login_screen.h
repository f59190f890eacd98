#pragma once
// The login window's page: the brand row over one provider button per identity
// provider; while a sign-in runs, the waiting view with its status and Cancel; a
// failure below in the danger colour.
//
//   auto* login = new LoginScreen([](QString provider) { return state.socialLogin(provider); },
//                                 [] { state.cancelLogin(); });
//   connect(login, &LoginScreen::signedIn, root, &Root::showHome);

#include <QString>
#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

class QStackedWidget;

namespace vq {
class VqLabel;
}

namespace vq::app {

// "google", "microsoft", "github", "apple" and their labels, in the order shown.
struct LoginProvider {
    const char* id;
    const char* label;
};
inline constexpr LoginProvider kLoginProviders[] = {
    {"google", "Google"}, {"microsoft", "Microsoft"}, {"github", "GitHub"}, {"apple", "Apple"}};

// The waiting view: spinner, status (or "Signing in…"), Cancel.
class LoginWaiting : public QWidget {
    Q_OBJECT
  public:
    explicit LoginWaiting(QWidget* parent = nullptr);
    void setStatus(const QString& status);
  signals:
    void cancelRequested();

  private:
    VqLabel* status_;
};

class LoginScreen : public QWidget {
    Q_OBJECT
  public:
    using SignIn = std::function<QCoro::Task<>(QString provider)>;
    LoginScreen(SignIn signIn, std::function<void()> cancel, QWidget* parent = nullptr);

    bool busy() const { return busy_; }
    QString error() const { return error_; }
    // The progress text of the sign-in in progress (none: "Signing in…").
    void setStatus(const QString& status);
    // Presses a provider's button.
    void start(const QString& provider);
    // A sign-in that an earlier page started is still running (the window builds its
    // page afresh on a language or theme change): wait with it, Cancel included.
    void adoptSignIn();
    // That sign-in ended; `failure` is its error message (empty: it succeeded or was
    // cancelled). Nothing happens unless a sign-in was adopted.
    void adoptedSignInEnded(const QString& failure);

    // The provider marks: Google's G and Microsoft's squares as the providers draw
    // them, plain marks for GitHub and Apple.
    static QIcon providerIcon(const QString& provider);

  signals:
    void signedIn();

  private:
    QCoro::Task<> run(QString provider);
    void setBusy(bool busy);
    void setError(const QString& error);

    SignIn signIn_;
    std::function<void()> cancel_;
    bool busy_ = false;
    bool adopted_ = false;
    QString error_;
    QStackedWidget* body_;
    LoginWaiting* waiting_;
    VqLabel* errorLabel_;
};

}  // namespace vq::app
