#pragma once
// The browser sign-in hand-shake. One sign-in at a time:
//
//   1. begin(loginBase, provider) draws a fresh nonce (the "app_state"), records it in
//      "oidc_pending.json" and gives the address the browser opens;
//   2. the coordination server runs the provider's sign-in and sends the browser to
//      corvane://oauth/done?app_state=…&account_id=…&user_id=…&email=…&code=…;
//   3. that link reaches complete() (through the deep-link handler); a link whose
//      app_state is not the nonce is ignored;
//   4. wait() ends with the result, an error, a cancel, or after 600 s.
//
// A link that arrives when nobody waits (the app was restarted during the sign-in) is
// checked against the nonce kept in "oidc_pending.json" and handed to the cold handler,
// which finishes the sign-in.

#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace vq::app {

struct OidcDoneResult {
    qint64 accountId = 0;
    qint64 userId = 0;
    QString email;  // empty when the link has none
    // The one-time code the server traded for a session token; empty when none.
    QString code;
};

// A hand-shake failure; the login window shows its message as it is.
class OidcDeepLinkError : public std::runtime_error {
  public:
    explicit OidcDeepLinkError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
};

class OidcLoginCancelled : public std::runtime_error {
  public:
    OidcLoginCancelled() : std::runtime_error("login cancelled by user") {}
};

// What the login window shows for a failure: hand-shake errors and cancels by their
// message, any other failure as "Exception: " + its message.
QString failureText(const std::exception& error);

// The product's two sign-in domains: a completion link on https://login.<domain>/oauth/done
// is accepted when no sign-in has named its login host.
inline constexpr const char* kSignInDomains[] = {"corvane.com", "corvane.app"};

class OidcDeepLink {
  public:
    // The address to open in the browser; replaces any sign-in in progress.
    static QUrl begin(const QString& loginBase, const QString& provider);
    // The result of the sign-in begun last. Throws OidcDeepLinkError (not begun, timed
    // out, refused by the server, bad answer) or OidcLoginCancelled.
    static QCoro::Task<OidcDoneResult> wait();
    // Takes a completion link.
    static void complete(const QUrl& link);
    static bool matches(const QUrl& link);
    // Ends the sign-in in progress: a waiting wait() throws OidcLoginCancelled.
    static void cancel();

    static void setColdHandler(std::function<void(const OidcDoneResult&)> handler);
    // How long wait() waits (600 s; tests shorten it).
    static void setWaitLimit(std::chrono::milliseconds limit);

    // The nonce of the sign-in in progress (empty when none); for tests.
    static QString currentNonce();
    // Forgets everything in memory, as a restart does; for tests.
    static void resetForTest();

    // The user's text for an error code the server put into the link.
    static QString errorText(const QString& code);
};

}  // namespace vq::app
